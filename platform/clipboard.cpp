#include "platform/clipboard.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/ui_thread.h"

namespace clipboard {

namespace {

// Password managers (KeePassXC and others) mark what they copy with this target; such
// content must never be logged or sent anywhere.
constexpr const char* password_hint_format = "x-kde-passwordManagerHint";

// Qt gives up on a silent selection owner after about five seconds and then reports no
// data at all; a read that took this long and found nothing is such a time-out.
constexpr qint64 silent_owner_ms = 4000;

const std::string too_large = "the clipboard text is larger than 16 MiB";

struct ReadResult {
    std::optional<std::string> text;
    std::string error;
};

// Runs on the UI thread.
ReadResult read_on_ui_thread() {
    QClipboard* board = QGuiApplication::clipboard();
    QElapsedTimer timer;
    timer.start();
    const QMimeData* data = board->mimeData(QClipboard::Clipboard);
    if (data == nullptr || data->formats().isEmpty()) {
        if (timer.elapsed() >= silent_owner_ms) {
            return {std::nullopt, "the clipboard owner did not answer within " +
                                      std::to_string(timer.elapsed() / 1000) + " s"};
        }
        return {};
    }
    if (data->hasFormat(password_hint_format) &&
        data->data(password_hint_format).trimmed() == QByteArrayLiteral("secret")) {
        return {};
    }
    if (!data->hasText()) return {};
    const QString text = data->text();
    // Every UTF-16 unit takes at least one UTF-8 byte, so the length alone can rule a text out.
    if (static_cast<std::size_t>(text.size()) > max_text_bytes) return {std::nullopt, too_large};
    QByteArray utf8 = text.toUtf8();
    if (static_cast<std::size_t>(utf8.size()) > max_text_bytes) return {std::nullopt, too_large};
    return {utf8.toStdString(), {}};
}

template <class Work>
auto on_ui_thread(Work&& work) {
    auto result = ui_thread::call_blocking(std::forward<Work>(work));
    if (!result) throw ClipboardError("the clipboard cannot be reached: the application is closing");
    return std::move(*result);
}

ReadResult checked(ReadResult result) {
    if (!result.error.empty()) throw ClipboardError(result.error);
    return result;
}

}  // namespace
}  // namespace clipboard

using namespace clipboard;

std::optional<std::string> SystemClipboard::read_text() { return checked(on_ui_thread(read_on_ui_thread)).text; }

bool SystemClipboard::replace_text_if_unchanged(const std::string& expected, const std::string& replacement) {
    const ReadResult current = checked(on_ui_thread([&] {
        ReadResult now = read_on_ui_thread();
        if (now.error.empty() && now.text == expected) {
            QGuiApplication::clipboard()->setText(QString::fromStdString(replacement), QClipboard::Clipboard);
        }
        return now;
    }));
    return current.text == expected;
}
