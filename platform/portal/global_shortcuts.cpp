#include "platform/portal/global_shortcuts.h"

#include <unistd.h>

#include <string>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcuts_interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString request_interface = QStringLiteral("org.freedesktop.portal.Request");
const QString toggle_id = QStringLiteral("toggle");

constexpr std::string_view absent_line =
    "The desktop offers no GlobalShortcuts portal: bind `mendora --toggle` to a key of the desktop to "
    "enable/disable correction.";
constexpr std::string_view refused_line =
    "The desktop's GlobalShortcuts portal did not bind Ctrl+Shift+E: bind `mendora --toggle` to a key of the "
    "desktop to enable/disable correction.";
constexpr std::string_view bound_line =
    "Desktop shortcut to enable/disable correction bound through the GlobalShortcuts portal.";

// One entry of BindShortcuts' list: an id and its options.
struct Shortcut {
    QString id;
    QVariantMap options;
};

QDBusArgument& operator<<(QDBusArgument& out, const Shortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.options;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Shortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.options;
    in.endStructure();
    return in;
}

}  // namespace

Q_DECLARE_METATYPE(Shortcut)

namespace {

class PortalClient : public QObject {
    Q_OBJECT
public:
    explicit PortalClient(global_shortcuts::Handlers handlers) : handlers_(std::move(handlers)) {
        // Tokens name the portal's request objects; one process asks once.
        const QString unique = QString::number(getpid());
        create_token_ = QStringLiteral("mendora_create_") + unique;
        bind_token_ = QStringLiteral("mendora_bind_") + unique;
        session_token_ = QStringLiteral("mendora_session_") + unique;
    }

    void start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return say(absent_line);
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        // Answers come as signals of request objects whose paths end in our tokens; listening
        // before asking, so that none is missed however quickly the portal answers.
        bus.connect(portal_service, QString(), request_interface, QStringLiteral("Response"), this,
                    SLOT(on_response(QDBusMessage)));
        bus.connect(portal_service, portal_path, shortcuts_interface, QStringLiteral("Activated"), this,
                    SLOT(on_activated(QDBusMessage)));
        QDBusMessage create = QDBusMessage::createMethodCall(portal_service, portal_path, shortcuts_interface,
                                                             QStringLiteral("CreateSession"));
        create << QVariantMap{{QStringLiteral("handle_token"), create_token_},
                              {QStringLiteral("session_handle_token"), session_token_}};
        call(create, absent_line);
    }

public slots:
    void on_response(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2) return;
        const QString path = message.path();
        const bool created = path.endsWith(QLatin1Char('/') + create_token_);
        const bool bound = path.endsWith(QLatin1Char('/') + bind_token_);
        if (!created && !bound) return;
        if (args[0].toUInt() != 0) return say(refused_line);
        if (bound) return say(bound_line);

        const QVariantMap results = qdbus_cast<QVariantMap>(args[1]);
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        session_ = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
        if (session_.isEmpty()) return say(refused_line);
        QDBusMessage bind = QDBusMessage::createMethodCall(portal_service, portal_path, shortcuts_interface,
                                                           QStringLiteral("BindShortcuts"));
        const QList<Shortcut> shortcuts = {
            {toggle_id,
             {{QStringLiteral("description"), QStringLiteral("Enable or disable Mendora's corrections")},
              {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+SHIFT+e")}}}};
        bind << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcuts) << QString()
             << QVariantMap{{QStringLiteral("handle_token"), bind_token_}};
        // The portal answered the session: an error now is a refusal, not an absence.
        call(bind, refused_line);
    }

    void on_activated(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2 || session_.isEmpty()) return;
        const QString session =
            args[0].canConvert<QDBusObjectPath>() ? args[0].value<QDBusObjectPath>().path() : args[0].toString();
        if (session == session_ && args[1].toString() == toggle_id && handlers_.activated) handlers_.activated();
    }

private:
    // Sends the call; an error reply is said once with `failure_line`, and nothing more is tried.
    void call(const QDBusMessage& message, std::string_view failure_line) {
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, failure_line](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            if (done->isError() && !failed_) {
                failed_ = true;
                say(failure_line);
            }
        });
    }

    void say(std::string_view line) {
        if (handlers_.say) handlers_.say(line);
    }

    global_shortcuts::Handlers handlers_;
    QString create_token_, bind_token_, session_token_;
    QString session_;
    bool failed_ = false;
};

}  // namespace

namespace global_shortcuts {

void bind_toggle(Handlers handlers) {
    auto* client = new PortalClient(std::move(handlers));
    client->setParent(QCoreApplication::instance());
    QTimer::singleShot(0, client, [client] { client->start(); });
}

}  // namespace global_shortcuts

#include "global_shortcuts.moc"
