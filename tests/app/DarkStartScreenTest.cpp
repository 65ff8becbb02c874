// The real program on a real X screen: a virtual one (Xvfb) of the test's own, bare or with a
// window manager, the desktop's settings portal (our own, on a private bus) saying "prefer dark"
// before the program starts. The window's toolkit parts (its command strip, the strip's drop-down
// menu and the scroll bar) must be drawn in the dark colours, as its content is: the offscreen
// platform, where the other view tests run, does not show them as a screen does. The screen is
// looked at once the window has settled; which colours its very first frame has, the shell test
// checks in the process, where that frame can be caught.

#include "FakeSettingsPortal.h"
#include "PrivateBus.h"
#include "SceneScreen.h"
#include "VirtualScreen.h"
#include "app/Theme.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace {

// A window's place on the screen.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};

// How far a pixel may stray from its colour: the screen's 24 bits round the palette's fractions.
constexpr int tolerance = 6;

bool near(QRgb pixel, const QColor &colour)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance && qAbs(qGreen(pixel) - colour.green()) <= tolerance
        && qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

std::string describe(QRgb pixel)
{
    return QStringLiteral("%1,%2,%3").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel)).toStdString();
}

class DarkStartScreen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (xserver.display().isEmpty())
            GTEST_SKIP() << "Xvfb could not start: " << xserver.error().toStdString();
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(portal.offer(bus.address(), {.scheme = 1}));
        ASSERT_TRUE(runtime.isValid() && home.isValid());
        ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        env.insert(xserver.environment());
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        // A GNOME session on X11, as the desktop that showed the fault is.
        env.insert("XDG_CURRENT_DESKTOP", "GNOME");
        env.insert("XDG_SESSION_TYPE", "x11");

        if (GetParam()) {
            windowManager.setProcessEnvironment(env);
            // Openbox tells why it ends on its standard output.
            windowManager.setProcessChannelMode(QProcess::MergedChannels);
            windowManager.start(QStringLiteral("openbox"), {"--sm-disable"});
            ASSERT_TRUE(windowManager.waitForStarted(10000)) << "openbox: " << windowManager.errorString().toStdString();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return windowManager.state() == QProcess::NotRunning
                        || xserver.run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
                },
                10000)
                        && windowManager.state() == QProcess::Running)
                << "the window manager did not take the screen";
        }
    }

    void TearDown() override
    {
        // Whatever failed, what every program on the screen said.
        if (HasFailure()) {
            std::cout << xserver.report().toStdString() << '\n';
            if (GetParam())
                std::cout << said(windowManager, "openbox") << '\n';
            std::cout << said(program, "the program") << std::endl;
        }
        for (QProcess *process : {&program, &windowManager}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }

    // What a program of the test has written so far (both channels; left in its buffer) and, once
    // it has ended, how.
    static std::string said(QProcess &process, const char *name)
    {
        while (process.waitForReadyRead(0)) {
        }
        QString text = QString::fromLatin1(name);
        if (const QString ended = VirtualScreen::howItEnded(process); !ended.isEmpty())
            text += QLatin1Char(' ') + ended;
        const QByteArray written = process.peek(process.bytesAvailable()).trimmed();
        text += written.isEmpty() ? QStringLiteral(", wrote nothing") : QStringLiteral(", wrote:\n") + QString::fromLocal8Bit(written);
        return text.toStdString();
    }

    // The program's window, once it shows.
    Frame startProgram()
    {
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), {});
        EXPECT_TRUE(program.waitForStarted(10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !(window = xserver.shownWindow({"--name", "^Velquist Child$"})).isEmpty(); },
                                    30000))
            << "no window";
        if (window.isEmpty())
            return {}; // xwininfo with no id would wait for a click

        // A window manager places and frames the window after it maps: its place is the one it keeps.
        Frame frame, last;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                last = frame;
                frame = geometry();
                QTest::qWait(300);
                return frame.width > 0 && frame.x == last.x && frame.y == last.y && frame.width == last.width;
            },
            10000))
            << "the window did not settle in one place";
        return frame;
    }

    // Where the window's own content is on the screen, frame or none (xwininfo's absolute place:
    // xdotool counts a window manager's frame twice).
    Frame geometry() const
    {
        Frame frame;
        for (QString line : xserver.run("xwininfo", {"-id", window}).split('\n')) {
            line = line.trimmed();
            const int value = line.section(':', 1).trimmed().toInt();
            if (line.startsWith("Absolute upper-left X:"))
                frame.x = value;
            else if (line.startsWith("Absolute upper-left Y:"))
                frame.y = value;
            else if (line.startsWith("Width:"))
                frame.width = value;
            else if (line.startsWith("Height:"))
                frame.height = value;
        }
        return frame;
    }

    // The whole screen, saved under `name` beside the other views' pictures, once `ready` holds
    // for it, and a moment later: the frames after the first have been drawn.
    QImage screen(const QString &name, const std::function<bool(const QImage &)> &ready) const
    {
        const QString path = SceneScreen::screenshotPath(name);
        auto take = [&] {
            xserver.run(QStringLiteral(VELQUIST_SCREENSHOT_TOOL_PATH), {path});
            return QImage(path).convertToFormat(QImage::Format_RGB32);
        };
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QImage picture = take();
                return !picture.isNull() && ready(picture);
            },
            15000))
            << name.toStdString() << " did not show";
        QTest::qWait(500);
        const QImage picture = take();
        EXPECT_FALSE(picture.isNull()) << path.toStdString();
        return picture;
    }

    VirtualScreen xserver{QStringLiteral("1024x768x24")};
    QProcess windowManager;
    QProcess program;
    QString window;
    PrivateBus bus;
    FakeSettingsPortal portal;
    QTemporaryDir runtime;
    QTemporaryDir home;
    QProcessEnvironment env;
};

TEST_P(DarkStartScreen, TheStripItsMenuAndTheScrollBarAreDrawnDarkOnAScreen)
{
    const Theme::Colours &dark = Theme::dark;
    const Frame frame = startProgram();
    ASSERT_GT(frame.width, 100) << "no window geometry";
    const QString suffix = GetParam() ? QStringLiteral("-window-manager") : QString();

    // The strip's empty right end (its drop-down's title is at its left), and the scroll bar's
    // handle near the top of the enrollment screen, which is taller than the window.
    const QPoint strip(frame.x + frame.width - 20, frame.y + 8);
    const QPoint scrollBar(frame.x + frame.width - 6, frame.y + 80);
    // Xvfb's screen is black where nothing has been drawn yet.
    const QImage shown = screen(QStringLiteral("dark-start-xcb") + suffix,
                                [&](const QImage &picture) { return picture.pixel(strip) != qRgb(0, 0, 0); });
    const QRgb stripPixel = shown.pixel(strip);
    EXPECT_TRUE(near(stripPixel, dark.windowBackground)) << "strip " << describe(stripPixel);
    // The handle is translucent over the content's blue: dark over it, or the light grey's 150 and more.
    const QRgb scrollPixel = shown.pixel(scrollBar);
    EXPECT_LT(qMax(qRed(scrollPixel), qMax(qGreen(scrollPixel), qBlue(scrollPixel))), 128)
        << "scroll bar " << describe(scrollPixel);

    // The strip's drop-down menu, opened as a person does: a click on its title. Its empty right
    // side beside the second item.
    const QPoint menu(frame.x + 190, frame.y + 55);
    const QRgb underMenu = shown.pixel(menu);
    xserver.run("xdotool", {"mousemove", "--window", window, "40", "10", "click", "1"});
    const QImage opened = screen(QStringLiteral("dark-start-xcb-menu") + suffix,
                                 [&](const QImage &picture) { return picture.pixel(menu) != underMenu; });
    const QRgb menuPixel = opened.pixel(menu);
    EXPECT_TRUE(near(menuPixel, dark.controlBackground)) << "menu " << describe(menuPixel);
}

INSTANTIATE_TEST_SUITE_P(Screens, DarkStartScreen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithWindowManager" : "BareScreen";
                         });

// A screen test that fails in its set-up reports the programs it had not started yet as such, not
// as programs that ended well, and one that could not start as such, not as one that ended.
TEST(ScreenTestReport, TellsHowEachProgramEndedOrThatItNeverStarted)
{
    struct Case {
        const char *name;
        std::function<void(QProcess &)> run;
        // What the report must say, all of it.
        QString pattern;
    };
    const auto runs = [](const QString &program, const QStringList &arguments) {
        return [=](QProcess &process) {
            process.start(program, arguments);
            process.waitForFinished(30000);
        };
    };
    const std::vector<Case> cases{
        {"never started", [](QProcess &) {}, "never started"},
        {"ended well", runs("/bin/sh", {"-c", "exit 0"}), "ended with status 0"},
        {"ended failing", runs("/bin/sh", {"-c", "exit 3"}), "ended with status 3"},
        {"killed", runs("/bin/sh", {"-c", "kill -KILL $$"}), "crashed"},
        // The reason is the platform's own wording; whatever it is, it is not an end.
        {"missing program", runs("/nonexistent/velquist-tool", {}), "(?!ended|crashed).+"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        c.run(process);
        const QString told = VirtualScreen::howItEnded(process);
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.pattern)).match(told).hasMatch())
            << told.toStdString();
    }
}

} // namespace
