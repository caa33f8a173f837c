// A small editor for end-to-end tests in Wayland sessions: it copies and pastes as any Qt
// application does (Ctrl+C takes the selection at the key press, Ctrl+V pastes), and takes
// commands through the FIFO named by its argument, one a line:
//   select TEXT   shows TEXT and selects it all, so the next Ctrl+C copies it
//   secret TEXT   the next Ctrl+C puts TEXT on the clipboard marked as a password manager's
//                 secret, as a password manager's copy key does
//   bytes TEXT    the next Ctrl+C offers TEXT's bytes as they are as UTF-8 text, as a broken
//                 application may
//   show          prints "text: " and what the editor holds, on one line
// It prints "ready" once its window has the keyboard focus.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPlainTextEdit editor;
    editor.setWindowTitle("copy window");
    editor.resize(500, 300);
    editor.show();

    auto say = [](const std::string& line) { std::cout << line << std::endl; };
    bool announced = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* window) {
        if (window && !announced) {
            announced = true;
            say("ready");
        }
    });

    if (argc < 2) return 2;
    // Read and write: the FIFO never reaches its end between two writers.
    const int commands = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (commands < 0) return 2;
    // When armed, the next Ctrl+C copies the armed bytes instead of the selection, at the key
    // press: as a password manager's secret, or offered as UTF-8 text whatever they hold.
    struct ArmedCopy : QObject {
        std::string bytes;
        bool secret = false;
        bool armed = false;
        std::function<void(const std::string&)> say;
        bool eventFilter(QObject* target, QEvent* event) override {
            if (event->type() != QEvent::KeyPress || !armed) return QObject::eventFilter(target, event);
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_C || !(key->modifiers() & Qt::ControlModifier)) return false;
            auto* data = new QMimeData;
            if (secret) {
                data->setText(QString::fromStdString(bytes));
                data->setData("x-kde-passwordManagerHint", "secret");
            } else {
                data->setData("text/plain;charset=utf-8", QByteArray::fromStdString(bytes));
            }
            QGuiApplication::clipboard()->setMimeData(data);
            armed = false;
            say(secret ? "secret copied" : "bytes copied");
            return true;
        }
    } armed_copy;
    armed_copy.say = say;
    editor.installEventFilter(&armed_copy);

    std::string pending;
    QSocketNotifier input(commands, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = read(commands, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("select ", 0) == 0) {
                editor.setPlainText(QString::fromStdString(line.substr(7)));
                editor.selectAll();
                say("selected");
            } else if (line.rfind("secret ", 0) == 0 || line.rfind("bytes ", 0) == 0) {
                armed_copy.secret = line[0] == 's';
                armed_copy.bytes = line.substr(line.find(' ') + 1);
                armed_copy.armed = true;
                say("armed");
            } else if (line == "show") {
                say("text: " + editor.toPlainText().toStdString());
            }
        }
    });
    return app.exec();
}
