// The floor for the shell's figures: the least a Qt Widgets program showing the same window
// costs. The status window's title, its texts in the same fonts (the robot in colour emoji),
// a flat gear button and a running indicator ticking every 500 ms, and nothing else: no
// clipboard, no key listener, no settings, no network. measure_shell starts it beside
// Mendora, in the same environment.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Verbalune");
    window.setFixedSize(400, 150);
    window.move(1000, 600);
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* column = new QVBoxLayout(&window);
    auto* gear = new QPushButton("⚙️", &window);
    gear->setFlat(true);
    gear->setFont(QFont("Segoe UI", 10));
    column->addWidget(gear, 0, Qt::AlignRight);

    auto* row = new QHBoxLayout;
    auto* icon = new QLabel("🤖", &window);
    QFont emoji;
    emoji.setFamilies({"Segoe UI Emoji", "Noto Color Emoji"});
    emoji.setPointSize(22);
    icon->setFont(emoji);
    row->addWidget(icon);
    auto* message = new QLabel("Press Ctrl+C to copy", &window);
    QFont bold("Segoe UI", 11);
    bold.setBold(true);
    message->setFont(bold);
    row->addWidget(message);
    column->addLayout(row);

    auto* indicator = new QLabel("Verbalune is running", &window);
    indicator->setFont(QFont("Segoe UI", 10));
    column->addWidget(indicator, 0, Qt::AlignHCenter);

    int dots = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        dots = (dots + 1) % 4;
        indicator->setText("Verbalune is running" + QString(dots, '.'));
    });
    ticks.start(500);

    window.show();
    return app.exec();
}
