#include "FakeSettingsPortal.h"
#include "PrivateBus.h"
#include "SceneScreen.h"
#include "SceneTestSupport.h"
#include "app/Theme.h"
#include "platform/ActivationPolicy.h"
#include "platform/Appearance.h"

#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct AppStateTestAccess {
    static void save(AppState &state, const StoredDeviceInfo &info) { state.saveDeviceInfo(info); }
};

namespace {

class ShellTest : public ::testing::Test, protected SceneEnvironment, protected SceneScreen {
protected:
    VelquistChildMacApp &sceneApp() const override { return *scene; }

    void SetUp() override { ActivationPolicy::set(ActivationPolicy::Policy::regular); }

    // Builds the scene for a start with these arguments and runs its launch; gives the exit
    // status when the launch ended the process.
    std::optional<int> launch(QStringList arguments)
    {
        buildScene(std::move(arguments));
        try {
            scene->launch();
        } catch (const ProcessExit &exit) {
            return exit.status;
        }
        settle();
        return std::nullopt;
    }

    QString shownScreen() const
    {
        const QQuickWindow *window = scene->sceneWindow();
        if (!window)
            return {};
        for (const char *name : {"enrollmentView", "homeView"}) {
            if (window->findChild<QQuickItem *>(name))
                return name;
        }
        return {};
    }

    bool commandEnabled(const char *name) const
    {
        const QObject *command = scene->sceneWindow()->findChild<QObject *>(name);
        EXPECT_TRUE(command) << name;
        return command && command->property("enabled").toBool();
    }

    // The status menu as it shows when opened: it is rebuilt just before.
    QStringList openStatusMenu() const
    {
        QMenu *menu = scene->appDelegate().statusItem()->contextMenu();
        emit menu->aboutToShow();
        QStringList titles;
        for (const QAction *item : menu->actions())
            titles.append(item->isSeparator() ? QStringLiteral("---") : item->text());
        return titles;
    }

    void enroll()
    {
        AppStateTestAccess::save(*state, StoredDeviceInfo{"dev-12345678", "Mac", clock.now(), std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt});
        settle();
    }

    // What a start's first frame sees of the desktop: a portal that prefers dark, on a bus of its
    // own.
    struct Desktop {
        FakeSettingsPortal &portal;
        QDBusConnection client;
        Appearance &appearance;
    };

    // The first frame of a start as the program makes it: the window waits for the desktop's
    // answer until `wait` passes; `beforeLaunch` runs (told whether the answer came), then the
    // launch. The frame is caught as it is swapped onto the screen and saved under `name`. The
    // portal answers a moment late unless told otherwise.
    QImage firstFrame(QDeadlineTimer wait, const std::function<void(bool answered, Desktop &desktop)> &beforeLaunch,
                      const QString &name, FakeSettingsPortal::Options portalOptions = {.scheme = 1, .answerDelayMs = 200})
    {
        PrivateBus bus;
        FakeSettingsPortal portal;
        if (bus.address().isEmpty() || !portal.offer(bus.address(), portalOptions)) {
            ADD_FAILURE() << "no portal on a bus of its own";
            return {};
        }
        propertyListInstalled = false;
        buildScene({"VelquistChildMac"});
        QImage frame;
        {
            QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("first-frame-client"));
            Appearance appearance(client);
            Desktop desktop{portal, client, appearance};
            scene->theme().follow(appearance);
            appearance.whenAnswered(wait, scene.get(), [&](bool answered) {
                beforeLaunch(answered, desktop);
                scene->launch();
                QQuickWindow *window = scene->sceneWindow();
                ASSERT_TRUE(window);
                QObject::connect(
                    window, &QQuickWindow::frameSwapped, window, [&frame, window] { frame = window->grabWindow(); },
                    Qt::SingleShotConnection);
            });
            EXPECT_TRUE(QTest::qWaitFor([&] { return !frame.isNull(); }, 30000)) << "no frame was drawn";
            // Before the desktop goes: nothing of the scene calls on it any more.
            scene.reset();
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("first-frame-client"));
        frame.save(SceneScreen::screenshotPath(name));
        return frame;
    }

    // Runs `then` once, when the first window is exposed, before the window itself gets to that
    // expose and draws its first frame; never once `owner` is gone.
    static void beforeFirstExposeIsHandled(QObject &owner, std::function<void()> then)
    {
        class OnExpose final : public QObject {
        public:
            OnExpose(QObject &owner, std::function<void()> then) : QObject(&owner), m_then(std::move(then))
            {
                qApp->installEventFilter(this);
            }

        protected:
            // The application's filters see an event ahead of the window's own.
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() != QEvent::Expose || !watched->isWindowType() || !m_then)
                    return false;
                qApp->removeEventFilter(this);
                std::exchange(m_then, nullptr)();
                deleteLater();
                return false;
            }

        private:
            std::function<void()> m_then;
        };
        new OnExpose(owner, std::move(then));
    }

    static void expectDarkFirstFrame(const QImage &frame)
    {
        ASSERT_FALSE(frame.isNull());
        // Sampled over the whole window: the background rules it.
        double lightness = 0;
        int samples = 0;
        for (int y = 4; y < frame.height(); y += frame.height() / 16)
            for (int x = 4; x < frame.width(); x += frame.width() / 16, ++samples)
                lightness += frame.pixelColor(x, y).lightnessF();
        EXPECT_LT(lightness / samples, 0.4);
        // The strip's empty right end, in the dark window colour (the 8 bits of a frame round it).
        const QColor strip = frame.pixelColor(frame.width() - 20, 8);
        const QColor dark = Theme::dark.windowBackground;
        EXPECT_LE(qAbs(strip.red() - dark.red()) + qAbs(strip.green() - dark.green()) + qAbs(strip.blue() - dark.blue()), 6)
            << strip.name().toStdString();
        // The scroll bar's handle at the right edge, over the backdrop: its lightness is 0.33 in the
        // dark palette, 0.63 in the light one.
        const QColor handle = frame.pixelColor(frame.width() - 7, frame.height() / 3);
        EXPECT_LT(handle.lightnessF(), 0.48) << handle.name().toStdString();
    }
};

TEST_F(ShellTest, AgentStartOfAnUnenrolledDeviceLeavesTheSessionBeforeLaunchCompletes)
{
    launchctlStatus["bootout"] = 3; // fails; the exit status is still 0
    EXPECT_EQ(launch({"VelquistChildMac", "--login"}), 0);
    EXPECT_EQ(launchctlCalls(), (std::vector<QStringList>{{"bootout", "gui/501/com.velquist.childmac"}}));
    EXPECT_FALSE(scene->appDelegate().statusItem());
    EXPECT_FALSE(diagnostics.contains("Velquist Child launched"));
}

TEST_F(ShellTest, EnrolledAgentStartRunsInTheStatusAreaWithServicesAndNoWindow)
{
    storeEnrolledRecord();
    EXPECT_EQ(launch({"VelquistChildMac", "--login"}), std::nullopt);

    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::accessory);
    EXPECT_TRUE(service->isRunning());
    EXPECT_TRUE(launchctlCalls().empty());
    EXPECT_TRUE(AppDelegate::mainWindowCandidates().isEmpty());
    // The services start during launch, before its last line.
    const QStringList lines = diagnostics.lines();
    EXPECT_LT(lines.indexOf("BackgroundService: Starting background services"), lines.indexOf("Velquist Child launched"));
    EXPECT_NE(lines.indexOf("BackgroundService: Starting background services"), -1);
    ASSERT_TRUE(scene->appDelegate().statusItem());
    EXPECT_EQ(openStatusMenu(),
              QStringList({"Velquist Child", "Server: Disconnected", "DNS Filter: Not Configured", "---", "Show Window",
                           "Refresh Status", "Check In Now", "---", "Background Services: Running", "---",
                           "Quit Velquist"}));
}

TEST_F(ShellTest, AgentStartWithAShowWindowRequestTakesItAndShowsTheWindow)
{
    storeEnrolledRecord();
    defaults.set(LoginAgent::showWindowRequestKey, true);
    launch({"VelquistChildMac", "--login"});

    EXPECT_FALSE(defaults.contains(LoginAgent::showWindowRequestKey));
    EXPECT_EQ(visibleMainWindows().size(), 1);
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
}

TEST_F(ShellTest, EnrolledByHandStartHandsOverBeforeTheStatusItemExists)
{
    storeEnrolledRecord();
    EXPECT_EQ(launch({"VelquistChildMac"}), 0);
    EXPECT_EQ(launchctlCalls().size(), 2u);
    EXPECT_FALSE(scene->appDelegate().statusItem());
    EXPECT_TRUE(defaults.boolValue(LoginAgent::showWindowRequestKey));
}

TEST_F(ShellTest, EnrollmentCompletingInAByHandStartHandsOverBeforeAnythingOfTheHomeScreenStarts)
{
    EXPECT_EQ(launch({"VelquistChildMac"}), std::nullopt); // not enrolled: nothing to hand over yet
    ASSERT_EQ(shownScreen(), "enrollmentView");
    diagnostics.clear();

    std::optional<int> exitStatus;
    try {
        enroll();
    } catch (const ProcessExit &exit) {
        exitStatus = exit.status;
    }
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(launchctlCalls().size(), 2u); // "print", then "bootstrap"
    EXPECT_FALSE(scene->sceneWindow()->findChild<QQuickItem *>("homeView"));
    EXPECT_FALSE(service->isRunning());
    EXPECT_TRUE(diagnostics.lines().filter("eartbeat").isEmpty()) << diagnostics.lines().join('\n').toStdString();
}

TEST_F(ShellTest, WindowAndCommandsFollowEnrollment)
{
    propertyListInstalled = false; // no agent to hand over to: this instance runs on
    launch({"VelquistChildMac"});
    ASSERT_TRUE(scene->sceneWindow());
    EXPECT_TRUE(scene->sceneWindow()->isVisible());
    EXPECT_GE(scene->sceneWindow()->minimumWidth(), 480);
    EXPECT_GE(scene->sceneWindow()->minimumHeight(), 580);
    EXPECT_EQ(shownScreen(), "enrollmentView");
    EXPECT_FALSE(commandEnabled("checkInCommand"));
    EXPECT_FALSE(commandEnabled("verifyDNSCommand"));
    EXPECT_FALSE(service->isRunning());
    saveScreenshot("enrollment-screen");

    enroll();
    EXPECT_EQ(shownScreen(), "homeView");
    saveScreenshot("home-screen");
    EXPECT_TRUE(commandEnabled("checkInCommand"));
    EXPECT_TRUE(commandEnabled("verifyDNSCommand"));
    EXPECT_TRUE(service->isRunning());

    state->clearEnrollment();
    settle();
    EXPECT_EQ(shownScreen(), "enrollmentView");
    EXPECT_FALSE(commandEnabled("checkInCommand"));
    EXPECT_FALSE(service->isRunning());
}

TEST_F(ShellTest, EnrolledStartShowsTheStoredDeviceAndTheCheckInCommandWorks)
{
    propertyListInstalled = false;
    storeEnrolledRecord();
    launch({"VelquistChildMac"});
    EXPECT_EQ(shownScreen(), "homeView");

    diagnostics.clear();
    QObject *command = scene->sceneWindow()->findChild<QObject *>("checkInCommand");
    ASSERT_TRUE(command);
    QMetaObject::invokeMethod(command, "trigger");
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Performing checkin #1"));
}

TEST_F(ShellTest, QuitStopsTheServicesTwiceThenRunsTheTerminationSteps)
{
    propertyListInstalled = false;
    storeEnrolledRecord();
    launch({"VelquistChildMac"});
    ASSERT_TRUE(service->isRunning());
    diagnostics.clear();

    scene->appDelegate().quitApp();

    // The presence reporter stops with the first stop only.
    EXPECT_EQ(diagnostics.lines(), QStringList({"BackgroundService: Stopping all services",
                                                "[PresenceReporter] stopped",
                                                "BackgroundService: Stopping all services",
                                                "[AppState] Stopped enrollment polling",
                                                "Velquist Child terminating"}));
    EXPECT_FALSE(service->isRunning());
}

TEST_F(ShellTest, ReopenWithoutAVisibleWindowMakesAFixedMainWindowAndReusesIt)
{
    propertyListInstalled = false;
    launch({"VelquistChildMac"});
    scene->sceneWindow()->close();
    settle();
    EXPECT_FALSE(scene->sceneWindow());
    EXPECT_TRUE(AppDelegate::mainWindowCandidates().isEmpty());
    // A tray that embeds the icon as a window of the application's own: no window the user sees.
    QWindow trayIconWindow;
    trayIconWindow.show();
    ASSERT_TRUE(trayIconWindow.isVisible());

    EXPECT_TRUE(scene->appDelegate().applicationShouldHandleReopen(AppDelegate::hasVisibleWindows()));
    const QList<QWindow *> shown = visibleMainWindows();
    ASSERT_EQ(shown.size(), 1);
    QWindow *window = shown.first();
    EXPECT_EQ(window->title(), "Velquist Child");
    // The content gets 480 x 620, whatever the window adds around it.
    const auto *content = window->findChild<QQuickItem *>("contentView");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), QSizeF(480, 620));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()); // not resizable

    // The in-process request to show the main window brings back the same one.
    window->hide();
    center.post(NotificationManager::velquistShowMainWindow);
    EXPECT_EQ(visibleMainWindows(), QList<QWindow *>{window});
    EXPECT_EQ(AppDelegate::mainWindowCandidates().size(), 1);
}

// The toolkit's parts of a window (the command strip, the scroll bars, the About panel) take the
// application's palette only when it changes while the window exists: a window made in the dark
// appearance, at a dark start or reopened later, must get it all the same.
TEST_F(ShellTest, WindowsMadeInTheDarkAppearanceDrawTheirToolkitPartsDark)
{
    propertyListInstalled = false;
    buildScene({"VelquistChildMac"});
    scene->theme().setDark(true);
    scene->launch();
    settle();
    auto windowColour = [](QObject *item) {
        auto *palette = item ? item->property("palette").value<QObject *>() : nullptr;
        return palette ? palette->property("window").value<QColor>().name() : QStringLiteral("<none>");
    };
    const QString dark = Theme::dark.windowBackground.name();
    auto expectDark = [&](QQuickWindow *window) {
        ASSERT_TRUE(window);
        EXPECT_EQ(windowColour(window->property("menuBar").value<QObject *>()), dark);
        EXPECT_EQ(windowColour(window->findChild<QQuickWindow *>("aboutPanel")), dark);
        const std::function<QQuickItem *(QQuickItem *)> scrollBar = [&](QQuickItem *item) -> QQuickItem * {
            for (QQuickItem *child : item->childItems()) {
                if (QQuickItem *found = child->inherits("QQuickScrollBar") ? child : scrollBar(child))
                    return found;
            }
            return nullptr;
        };
        EXPECT_EQ(windowColour(scrollBar(window->contentItem())), dark);
    };
    {
        SCOPED_TRACE("the first window");
        expectDark(scene->sceneWindow());
    }
    scene->sceneWindow()->close();
    settle();
    ASSERT_TRUE(scene->appDelegate().applicationShouldHandleReopen(false));
    const QList<QWindow *> shown = visibleMainWindows();
    ASSERT_EQ(shown.size(), 1);
    SCOPED_TRACE("a window made again later");
    expectDark(qobject_cast<QQuickWindow *>(shown.first()));
}

// The first window waits for the desktop's colours: with a portal that prefers dark and answers a
// moment late, but within the wait, its first frame is already dark, as every frame after it.
TEST_F(ShellTest, TheFirstFrameIsDrawnInTheColoursOfAPortalThatAnswersWithinTheWait)
{
    // As the program starts, with a wait that a busy machine cannot outlast.
    expectDarkFirstFrame(firstFrame(QDeadlineTimer(20000), [](bool, Desktop &) {}, "first-frame-dark-portal"));
}

// The answer comes after the wait, while the scene is being built: the loop gets to its event only
// after the window's first frame, which must already be in its colours all the same.
TEST_F(ShellTest, TheFirstFrameIsDrawnInTheColoursOfAnAnswerThatCameWhileTheSceneWasBuilt)
{
    const auto answerComesWhileBusy = [](bool answered, Desktop &desktop) {
        EXPECT_FALSE(answered) << "answered within the wait";
        // Busy, without running the loop, until the answer is in.
        ASSERT_TRUE(desktop.portal.waitUntilAnswersReached(desktop.client, 1)) << "the portal never answered";
        EXPECT_FALSE(desktop.appearance.isDark()) << "the answer was taken before the launch";
    };
    expectDarkFirstFrame(firstFrame(QDeadlineTimer(0), answerComesWhileBusy, "first-frame-answer-while-building"));
}

// A portal without "ReadOne" (Debian 12's), slow to start at login: its refusal comes after the
// wait but before the window shows, and it answers what it is asked next at once. The value must
// be in by the first frame, not asked for only when the loop gets to the refusal.
TEST_F(ShellTest, TheFirstFrameIsDrawnInTheColoursOfAnOlderPortalThatRefusedReadOneAfterTheWait)
{
    const auto refusalComesWhileBusy = [](bool answered, Desktop &desktop) {
        EXPECT_FALSE(answered) << "answered within the wait";
        desktop.portal.release(desktop.client);
        // Busy, without running the loop, until every answer to what was asked is in.
        ASSERT_TRUE(desktop.portal.waitUntilAnswersReached(desktop.client, desktop.portal.readsAsked()))
            << "the portal never answered";
    };
    expectDarkFirstFrame(firstFrame(QDeadlineTimer(0), refusalComesWhileBusy, "first-frame-older-portal-refusal",
                                    {.scheme = 1, .knowsReadOne = false, .heldUntilReleased = true}));
}

// The answer reaches the program once the window is shown, and the loop gets to its event before
// the window's first expose (on a screen that expose waits for the window manager): the strip,
// coloured through the palette, must turn with the content for that first frame, not a frame later.
TEST_F(ShellTest, TheFirstFrameIsDrawnInTheColoursOfAnAnswerTakenAfterTheShowBeforeTheFirstExpose)
{
    const auto answerTakenJustBeforeTheExpose = [](bool answered, Desktop &desktop) {
        EXPECT_FALSE(answered) << "answered within the wait";
        beforeFirstExposeIsHandled(desktop.appearance, [&desktop] {
            desktop.portal.release(desktop.client);
            ASSERT_TRUE(desktop.portal.waitUntilAnswersReached(desktop.client, desktop.portal.readsAsked()))
                << "the portal never answered";
            ASSERT_FALSE(desktop.appearance.isDark()) << "the answer was taken before the window was exposed";
            // What the loop does on its turn ahead of the expose: it delivers what was posted to
            // it, the answers' events among them.
            QCoreApplication::sendPostedEvents();
            EXPECT_TRUE(desktop.appearance.isDark()) << "the loop did not take the answer";
        });
    };
    expectDarkFirstFrame(firstFrame(QDeadlineTimer(0), answerTakenJustBeforeTheExpose, "first-frame-answer-before-expose",
                                    {.scheme = 1, .heldUntilReleased = true}));
}

// The theme's change is sent to each dressed window in turn, and QML code runs as each takes it: a
// window dressed meanwhile (a sheet it opens) must not change the list of windows being walked, and
// every window dressed before the change still hears it.
TEST(Theme, AWindowDressedWhileTheChangeIsSentLeavesEveryOtherWindowTold)
{
    // Counts the palette changes a window is sent; the first one it hears while armed dresses a
    // new window.
    struct Listener final : QObject {
        std::function<void()> onFirstChange;
        int changes = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::ApplicationPaletteChange) {
                ++changes;
                if (onFirstChange)
                    std::exchange(onFirstChange, nullptr)();
            }
            return false;
        }
    };
    Theme theme;
    auto gone = std::make_unique<QQuickWindow>();
    QQuickWindow opener, other;
    std::vector<std::unique_ptr<QQuickWindow>> opened;
    for (QQuickWindow *window : {gone.get(), &opener, &other})
        theme.dress(*window);
    // Its place in the list goes when the next window is dressed, moving those after it.
    gone.reset();
    Listener atOpener, atOther;
    opener.installEventFilter(&atOpener);
    other.installEventFilter(&atOther);
    atOpener.onFirstChange = [&] {
        opened.push_back(std::make_unique<QQuickWindow>());
        theme.dress(*opened.back());
    };

    theme.setDark(!theme.isDark());

    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(atOpener.changes, 1);
    EXPECT_EQ(atOther.changes, 1);
}

TEST_F(ShellTest, AboutPanelShowsNameVersionAndCredits)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("2.4"));
    propertyListInstalled = false;
    launch({"VelquistChildMac"});
    QObject *about = scene->sceneWindow()->findChild<QObject *>("aboutCommand");
    ASSERT_TRUE(about);
    QMetaObject::invokeMethod(about, "trigger");
    settle();

    auto *panel = scene->sceneWindow()->findChild<QQuickWindow *>("aboutPanel");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    auto text = [panel](const char *name) { return panel->findChild<QObject *>(name)->property("text").toString(); };
    EXPECT_EQ(text("aboutName"), "Velquist Child");
    EXPECT_EQ(text("aboutVersion"), "2.4");
    EXPECT_EQ(text("aboutCredits"), "Parental Control Child Device App\nSecure DNS filtering for families");
    saveScreenshot(panel, "about-panel");
    QCoreApplication::setApplicationVersion(QString());
}

} // namespace
