// Demo and test tool: saves a picture of the X display it runs on (the demo's or a test's Xvfb
// screen), or of one window of it when its id is given.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s [<window id>] <file.png>\n", argv[0]);
        return 2;
    }
    WId window = 0; // the whole screen
    if (argc == 3) {
        bool ok = false;
        window = QString::fromLatin1(argv[1]).toULongLong(&ok, 0);
        if (!ok) {
            std::fprintf(stderr, "not a window id: %s\n", argv[1]);
            return 2;
        }
    }
    const char *file = argv[argc - 1];
    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(window) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(file))) {
        std::fprintf(stderr, "could not save a screenshot to %s\n", file);
        return 1;
    }
    return 0;
}
