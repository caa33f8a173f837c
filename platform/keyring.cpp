#include "platform/keyring.h"

#include <future>
#include <memory>
#include <mutex>

#include <qt6keychain/keychain.h>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QThread>

namespace {

constexpr char service_name[] = "Mendora";

struct Answer {
    QKeychain::Error error = QKeychain::NoError;
    std::string error_text;
    std::optional<std::string> secret;
};

// QtKeychain's Secret Service backend answers through libsecret, whose replies arrive on the
// GLib main context of the thread that asked. The UI thread runs Qt's own loop without GLib, so
// every job runs on a thread of its own whose loop is GLib's (the application object has read
// its choice of loop by the time this thread starts). The thread lives as long as the program.
QObject* keyring_thread() {
    static std::once_flag once;
    static QObject* context = nullptr;
    std::call_once(once, [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("keyring"));
        thread->start();
        context = new QObject;
        context->moveToThread(thread);
    });
    return context;
}

// A locked Secret Service collection hides its items: a lookup then finds nothing rather than
// failing, which would pass for "no key saved". Whether the default collection is locked is
// asked directly. Only the Secret Service is asked; other backends (KWallet) report locking
// themselves.
bool default_collection_locked() {
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(service))
        return false;
    QDBusMessage alias =
        QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage collection = bus.call(alias, QDBus::Block, 5000);
    if (collection.type() != QDBusMessage::ReplyMessage || collection.arguments().isEmpty()) return false;
    const QString path = qvariant_cast<QDBusObjectPath>(collection.arguments().first()).path();
    if (path.isEmpty() || path == QStringLiteral("/")) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = bus.call(get, QDBus::Block, 5000);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty()) return false;
    return qvariant_cast<QDBusVariant>(locked.arguments().first()).variant().toBool();
}

class SystemKeyring final : public Keyring {
public:
    explicit SystemKeyring(std::chrono::seconds patience) : patience_(patience) {}

    std::optional<std::string> read(const std::string& name) override {
        Answer answer = run(name, [](const QString& key) {
            auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(service_name));
            job->setKey(key);
            return job;
        });
        if (answer.error == QKeychain::EntryNotFound) {
            if (default_collection_locked()) throw KeyringError("it is locked");
            return std::nullopt;
        }
        fail_on(answer);
        return std::move(answer.secret);
    }

    void write(const std::string& name, const std::string& secret) override {
        fail_on(run(name, [secret](const QString& key) {
            auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(service_name));
            job->setKey(key);
            job->setTextData(QString::fromStdString(secret));
            return job;
        }));
    }

    void remove(const std::string& name) override {
        Answer answer = run(name, [](const QString& key) {
            auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(service_name));
            job->setKey(key);
            return job;
        });
        if (answer.error == QKeychain::EntryNotFound) return;
        fail_on(answer);
    }

private:
    template <class MakeJob>
    Answer run(const std::string& name, MakeJob make_job) {
        if (QCoreApplication::instance() == nullptr) throw KeyringError("no application object to reach it from");
        // Shared with the job: an answer that comes after the caller gave up lands here unread.
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> future = promise->get_future();
        const QString key = QString::fromStdString(name);
        const bool queued = QMetaObject::invokeMethod(
            keyring_thread(),
            [promise, key, make_job] {
                if (auto* loop = QAbstractEventDispatcher::instance();
                    loop == nullptr || !loop->inherits("QEventDispatcherGlib")) {
                    // libsecret's answer would never arrive.
                    promise->set_value(
                        Answer{QKeychain::OtherError, "Qt runs without GLib's event loop (QT_NO_GLIB)", {}});
                    return;
                }
                QKeychain::Job* job = make_job(key);
                job->setAutoDelete(true);
                // Never in a plain file: that is what the keyring is chosen to avoid.
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* done) {
                    Answer answer;
                    answer.error = done->error();
                    if (answer.error == QKeychain::NoError) {
                        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                            answer.secret = reader->textData().toStdString();
                    } else {
                        answer.error_text = done->errorString().toStdString();
                    }
                    promise->set_value(std::move(answer));
                });
                job->start();
            },
            Qt::QueuedConnection);
        if (!queued) throw KeyringError("its thread does not run");
        if (future.wait_for(patience_) != std::future_status::ready)
            throw KeyringError("no answer within " + std::to_string(patience_.count()) + " s");
        return future.get();
    }

    static void fail_on(const Answer& answer) {
        if (answer.error == QKeychain::NoError) return;
        std::string text = answer.error_text;
        if (text.empty()) text = "error " + std::to_string(static_cast<int>(answer.error));
        throw KeyringError(text);
    }

    std::chrono::seconds patience_;
};

}  // namespace

std::unique_ptr<Keyring> make_system_keyring(std::chrono::seconds patience) {
    return std::make_unique<SystemKeyring>(patience);
}
