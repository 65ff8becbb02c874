// How the real program ends, as the service hears it: quitting, logging out and powering off, with
// the fake service over HTTPS and our own login manager on a private bus standing in for the
// system bus (run under tests/support/with-private-bus, as root in the simulation). And how it
// starts beside a settings portal and a login manager that answer late or never.

#include "BusMonitor.h"
#include "FakeDesktopServices.h"
#include "FakeSettingsPortal.h"
#include "ProcessSignals.h"
#include "VirtualScreen.h"
#include "core/AppState.h"
#include "core/DemoTrust.h"
#include "core/NetworkService.h"
#include "devservice/DevService.h"
#include "platform/UserDefaults.h"

#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <vector>

namespace {

const QString deviceId = QStringLiteral("dev-7a31c0de");
// A device event as the service heard it.
struct Event {
    QString event;
    QString reason;
    bool operator==(const Event &) const = default;
};

void PrintTo(const Event &event, std::ostream *out)
{
    *out << '"' << event.event.toStdString() << ' ' << event.reason.toStdString() << '"';
}

const Event appQuit{QStringLiteral("protection_off"), QStringLiteral("app_quit")};
const Event powerOff{QStringLiteral("shutdown"), QStringLiteral("power_off")};

// The end-of-run events the service received from the device, as (event, reason).
QList<Event> endEvents(const devservice::DevService &service)
{
    QList<Event> events;
    for (const devservice::RecordedRequest &request : service.requests()) {
        if (request.method != "POST" || request.path != "/api/v1/device/event")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const Event event{body.value("event").toString(), body.value("reason").toString()};
        if (body.value("device_id").toString() == deviceId && (event == appQuit || event == powerOff))
            events.append(event);
    }
    return events;
}

// A status area on the bus, as a desktop's panel offers one: the program's status item registers
// with it and publishes its menu, which the test opens and clicks as the panel would.
class FakeStatusArea : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service)
    {
        QMutexLocker lock(&m_mutex);
        m_items.append(service.startsWith(QLatin1Char('/')) ? message().service() : service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    mutable QMutex m_mutex;
    QStringList m_items;
};

// The ids of a published menu's items by their labels.
void collectItems(const QDBusArgument &layout, QMap<QString, int> &ids)
{
    layout.beginStructure();
    int id = 0;
    QVariantMap properties;
    layout >> id >> properties;
    ids.insert(properties.value(QStringLiteral("label")).toString(), id);
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        collectItems(child.variant().value<QDBusArgument>(), ids);
    }
    layout.endArray();
    layout.endStructure();
}

class AppQuit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a private session bus (run under tests/support/with-private-bus)";
        ASSERT_TRUE(desktop.start());
        busCalls.emplace(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                         QStringLiteral("type='method_call',interface='org.freedesktop.DBus',member='AddMatch'"));
        ASSERT_TRUE(busCalls->started()) << busCalls->seen().toStdString();
        service.addEnrolledDevice(deviceId, QStringLiteral("Mac"));
        ASSERT_TRUE(service.start());
    }

    void TearDown() override
    {
        // Whatever failed, what the program and the screen's programs said.
        if (HasFailure()) {
            std::cout << "The program wrote:\n" << diagnostics() << '\n';
            if (screen)
                std::cout << screen->report().toStdString() << '\n';
            std::cout << std::flush;
        }
        endProgram();
        screen.reset();
    }

    void endProgram()
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }

    // A screen of the test's own; the environment that puts the program on it.
    QProcessEnvironment startScreen()
    {
        screen.emplace();
        EXPECT_FALSE(screen->display().isEmpty()) << screen->error().toStdString();
        return screen->environment();
    }

    // An enrolled device whose service is the fake one; each start gets folders of its own. The
    // program has launched when it returns.
    void start(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        QElapsedTimer clock;
        clock.start();
        ASSERT_NO_FATAL_FAILURE(begin(arguments, extra));
        ASSERT_TRUE(waitFor([&] { return output.contains("Velquist Child launched"); })) << diagnostics();
        launchedAfterMs = clock.elapsed();
        if (loginManagerAnswers) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitorsHeld() == 1; }, 10000))
                << "the power-off is not held back for the report";
            ASSERT_TRUE(waitFor([&] { return knowsItsSession(); }, 10000)) << "the session was never followed";
        }
    }

    // The same start, returning as soon as the program runs.
    enum class KeepRuntime { no, yes };
    void begin(const QStringList &arguments, const QProcessEnvironment &extra = {}, KeepRuntime keep = KeepRuntime::no)
    {
        if (keep == KeepRuntime::no)
            runtime = std::make_unique<QTemporaryDir>();
        config = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(runtime->isValid() && config->isValid());
        const QString caFile = config->filePath(QStringLiteral("service-ca.pem"));
        QFile ca(caFile);
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(service.certificates().caCertPem);
        ca.close();
        UserDefaults defaults(config->filePath(QStringLiteral("velquist/com.velquist.childmac.ini")));
        const QJsonObject record{{"device_id", deviceId}, {"device_name", "Mac"}, {"enrolled_at", "2025-03-01T08:30:00Z"}};
        ASSERT_TRUE(defaults.set(AppState::deviceInfoKey, QJsonDocument(record).toJson(QJsonDocument::Compact)).ok());
        ASSERT_TRUE(defaults.set(NetworkService::apiURLKey, service.apiBaseURL()).ok());
        ASSERT_TRUE(defaults.set(QString::fromLatin1(DemoTrust::key), caFile).ok());

        QProcessEnvironment env;
        env.insert("XDG_RUNTIME_DIR", runtime->path());
        env.insert("XDG_CONFIG_HOME", config->path());
        env.insert("HOME", config->path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PATH", "/usr/bin:/bin");
        // Our login manager serves as the system bus's.
        const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus);
        env.insert(extra);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        setStopSignalsAtStart(program, ignoredAtStart);
        output.clear();
        service.clearRequests();
        callsBeforeStart = busCalls->seen().size();
        program.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), arguments);
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 30000)
    {
        return QTest::qWaitFor(
            [&] {
                output += program.readAll();
                return condition();
            },
            timeoutMs);
    }

    // The program has taken the login manager's answer that names its session: it follows the
    // session's signals from then on, and a stop reads the session's state (a logout when it is
    // closing). The login manager answers the lookup after the delay, so the delay's being held
    // does not tell.
    bool knowsItsSession()
    {
        return busCalls->seen().mid(callsBeforeStart).contains(FakeDesktopServices::sessionPath.toUtf8());
    }

    // Takes in everything the program has written so far, also what the loop has not read yet.
    void takeOutput()
    {
        while (program.waitForReadyRead(0)) {
        }
        output += program.readAll();
    }

    // Waits for the program to end by itself, normally.
    void expectEnded()
    {
        ASSERT_TRUE(waitFor([&] { return program.state() == QProcess::NotRunning; })) << diagnostics();
        takeOutput();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(output.contains("Velquist Child terminating")) << diagnostics();
        // The login manager sees the delay's descriptor close on its own time.
        EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitorsHeld() == 0; }, 10000));
    }

    std::string diagnostics()
    {
        takeOutput();
        return output.toStdString();
    }

    FakeDesktopServices desktop;
    // The match rules programs add on the bus.
    std::optional<BusMonitor> busCalls;
    qsizetype callsBeforeStart = 0;
    bool loginManagerAnswers = true;
    // The signals the program is started with ignored, as "nohup" or a shell's background job does.
    std::vector<int> ignoredAtStart;
    FakeSettingsPortal portal;
    std::optional<VirtualScreen> screen;
    qint64 launchedAfterMs = 0;
    devservice::DevService service;
    std::unique_ptr<QTemporaryDir> runtime;
    std::unique_ptr<QTemporaryDir> config;
    QProcess program;
    QByteArray output;
};

TEST_F(AppQuit, StoppedDuringTheSessionItReportsAQuitUnlessTheLoginAgentStartedIt)
{
    struct Case {
        const char *name;
        QStringList arguments;
        QList<Event> heard;
    };
    const std::vector<Case> cases{
        {"started by hand", {}, {appQuit}},
        {"started by the login agent", {"--login"}, {}},
    };
    desktop.setSessionState("active");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.arguments));
        ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(endEvents(service), c.heard);
    }
}

// Logging out ends the session's programs with SIGTERM, and the session is closing by then.
TEST_F(AppQuit, StoppedAtLogoutItReportsTheShutdownWhicheverWayItStarted)
{
    desktop.setSessionState("closing");
    for (const QStringList &arguments : {QStringList(), QStringList{"--login"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        ASSERT_NO_FATAL_FAILURE(start(arguments));
        ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(endEvents(service), QList<Event>{powerOff});
    }
}

// The login manager ends a session's programs with SIGTERM and SIGHUP right behind it (at a logout
// that ends user processes, or "loginctl terminate-session"); a closed terminal sends SIGHUP alone.
// Either is one orderly stop, reported as a stop of that kind.
TEST_F(AppQuit, SighupIsAnOrderlyStopAloneOrRightBehindSigterm)
{
    struct Case {
        const char *name;
        const char *sessionState;
        std::vector<int> stopSignals;
        QList<Event> heard;
    };
    const std::vector<Case> cases{
        {"SIGTERM and SIGHUP at logout", "closing", {SIGTERM, SIGHUP}, {powerOff}},
        {"SIGHUP alone", "active", {SIGHUP}, {appQuit}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setSessionState(c.sessionState);
        ASSERT_NO_FATAL_FAILURE(start({}));
        for (const int signal : c.stopSignals)
            ASSERT_TRUE(signalProcess(program.processId(), signal));
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(output.count("Velquist Child terminating"), 1) << diagnostics();
        EXPECT_EQ(endEvents(service), c.heard);
    }
}

// Started with SIGHUP ignored ("nohup VelquistChildMac &", so that it outlives its terminal) or
// SIGINT ignored (a script's background job), the program leaves that signal ignored, so the kernel
// drops it: the program runs on and reports nothing for it, and SIGTERM still ends it with its one
// report.
TEST_F(AppQuit, AStopSignalItWasStartedWithIgnoredStaysIgnored)
{
    desktop.setSessionState("active");
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        ignoredAtStart = {ignored};
        ASSERT_NO_FATAL_FAILURE(start({}));
        const qint64 pid = program.processId();
        ASSERT_TRUE(catchesSignal(pid, SIGTERM)) << "the stop signals are not held";
        // A program that took the signal over would stop and tell the family the child quit.
        EXPECT_TRUE(ignoresSignal(pid, ignored));
        ASSERT_TRUE(signalProcess(pid, ignored));
        // Caught, the signal would start the stop at once: its line comes within moments, the
        // report right behind it. A busy machine can only hide such a stop from this wait, never
        // make one up.
        EXPECT_FALSE(waitFor(
            [&] {
                return program.state() == QProcess::NotRunning || output.contains("Velquist Child terminating")
                    || !endEvents(service).isEmpty();
            },
            2000))
            << diagnostics();
        ASSERT_EQ(program.state(), QProcess::Running) << diagnostics();
        ASSERT_TRUE(signalProcess(pid, SIGTERM));
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(output.count("Velquist Child terminating"), 1) << diagnostics();
        EXPECT_EQ(endEvents(service), QList<Event>{appQuit});
    }
}

// Powering off: the login manager announces it and waits for our delay; the program stops by
// itself and the service has heard of the shutdown before the delay is released.
TEST_F(AppQuit, PoweringOffReportsTheShutdownBeforeReleasingTheDelay)
{
    QMutex lock;
    std::optional<QList<Event>> heardAtRelease;
    desktop.onInhibitorReleased([&] {
        QMutexLocker locker(&lock);
        heardAtRelease = endEvents(service);
    });
    ASSERT_NO_FATAL_FAILURE(start({}));
    desktop.prepareForShutdown(true);
    ASSERT_NO_FATAL_FAILURE(expectEnded());
    QMutexLocker locker(&lock);
    ASSERT_TRUE(heardAtRelease);
    EXPECT_EQ(*heardAtRelease, QList<Event>{powerOff});
    EXPECT_EQ(endEvents(service), QList<Event>{powerOff});
}

// The status menu's "Quit Velquist", clicked in a status area on a screen.
TEST_F(AppQuit, TheQuitItemReportsTheQuitOnce)
{
    const QProcessEnvironment onScreen = startScreen();
    FakeStatusArea statusArea;
    ASSERT_TRUE(desktop.bus().registerObject("/StatusNotifierWatcher", &statusArea,
                                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(desktop.bus().registerService("org.kde.StatusNotifierWatcher"));

    desktop.setSessionState("active");
    ASSERT_NO_FATAL_FAILURE(start({}, onScreen));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !statusArea.items().isEmpty(); }, 20000)) << diagnostics();

    // Opened, the menu is built afresh; then its item is clicked.
    QDBusConnection panel = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
    const QString item = statusArea.items().first();
    const auto menuCall = [&](const QString &method, const QVariantList &arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", method);
        call.setArguments(arguments);
        return panel.call(call, QDBus::Block, 10000);
    };
    ASSERT_EQ(menuCall("AboutToShow", {0}).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage layout = menuCall("GetLayout", {0, -1, QStringList()});
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    QMap<QString, int> ids;
    collectItems(layout.arguments().at(1).value<QDBusArgument>(), ids);
    ASSERT_TRUE(ids.contains("Quit Velquist")) << QStringList(ids.keys()).join(", ").toStdString();
    menuCall("Event", {ids.value("Quit Velquist"), QStringLiteral("clicked"),
                       QVariant::fromValue(QDBusVariant(QString())), 0u});

    ASSERT_NO_FATAL_FAILURE(expectEnded());
    EXPECT_EQ(endEvents(service), QList<Event>{appQuit});
    // The item stops the services, then the termination steps stop them again.
    EXPECT_EQ(output.count("BackgroundService: Stopping all services"), 2) << diagnostics();
    QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
}

// The program beside a settings portal and a login manager that are slow or silent.
class AppStart : public AppQuit {
protected:
    static QString busAddress() { return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); }

    // The program's window as the screen shows it; a null picture while there is none.
    QImage windowPicture()
    {
        const QString window = screen->shownWindow({"--pid", QString::number(program.processId())});
        if (window.isEmpty())
            return {};
        // The last grab's picture must not stand in for one that failed.
        const QString file = config->filePath(QStringLiteral("window.png"));
        QFile::remove(file);
        screen->run(QStringLiteral(VELQUIST_SCREENSHOT_TOOL_PATH), {window, file}, 10000);
        return QImage(file);
    }

    // The mean lightness of a picture, from 0 (black) to 1 (white); the window's background rules it.
    static double lightness(const QImage &picture)
    {
        if (picture.width() < 40 || picture.height() < 40)
            return 0;
        double sum = 0;
        int samples = 0;
        for (int y = picture.height() / 40; y < picture.height(); y += picture.height() / 20)
            for (int x = picture.width() / 40; x < picture.width(); x += picture.width() / 20, ++samples)
                sum += picture.pixelColor(x, y).lightnessF();
        return samples ? sum / samples : 0;
    }

    // The program has taken SIGTERM over: from then on a stop must run its termination steps.
    bool catchesStopSignals() const { return catchesSignal(program.processId(), SIGTERM); }

    static void save(const QImage &picture, const QString &name)
    {
        QDir().mkpath(QStringLiteral(VELQUIST_SCREENSHOT_DIR));
        EXPECT_TRUE(picture.save(QStringLiteral(VELQUIST_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
    }
};

// The desktop prefers dark, and its portal answers six seconds late: the window opens without
// waiting for it, light, and turns dark when the answer comes.
TEST_F(AppStart, ALateAppearanceAnswerTurnsTheOpenWindowDarkWhenItComes)
{
    ASSERT_TRUE(portal.offer(busAddress(), {.scheme = 1, .answerDelayMs = 6000}));
    desktop.setSessionState("active");
    ASSERT_NO_FATAL_FAILURE(start({}, startScreen()));
    EXPECT_LT(launchedAfterMs, 4000) << "the window waited for the portal";
    // A window not drawn yet is black.
    QImage picture;
    ASSERT_TRUE(QTest::qWaitFor([&] { return lightness(picture = windowPicture()) > 0.02; }, 20000)) << diagnostics();
    save(picture, QStringLiteral("start-before-late-appearance"));
    EXPECT_GT(lightness(picture), 0.6);

    EXPECT_TRUE(QTest::qWaitFor([&] { return lightness(picture = windowPicture()) < 0.4; }, 20000))
        << lightness(picture);
    save(picture, QStringLiteral("start-after-late-appearance"));
    EXPECT_EQ(portal.readsAsked(), 2); // "ReadOne", and "Read" alongside
}

// A portal and a login manager that own their names and never answer hold the start up no more
// than a moment (against services that answer, alternating), the program works on, and its stop
// is still reported: a quit, since the session is not known, with a line telling why, or the
// power-off, which the login manager announces.
TEST_F(AppStart, SilentDesktopServicesDoNotHoldTheStartAndItsStopIsStillReported)
{
    desktop.setSessionState("closing");
    QList<qint64> answered, silent;
    for (int run = 0; run < 4; ++run) {
        const bool quiet = run % 2 == 1;
        SCOPED_TRACE(quiet ? "silent services" : "services that answer");
        desktop.setLoginManagerAnswers({.delayMs = quiet ? std::nullopt : std::optional<int>(0)});
        ASSERT_TRUE(portal.offer(busAddress(), {.scheme = 1, .answerDelayMs = quiet ? std::nullopt : std::optional<int>(0)}));
        loginManagerAnswers = !quiet;
        ASSERT_NO_FATAL_FAILURE(start({}));
        (quiet ? silent : answered).append(launchedAfterMs);
        if (!quiet) {
            // The session was told: a stop at logout is the logout.
            ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
            ASSERT_NO_FATAL_FAILURE(expectEnded());
            EXPECT_EQ(endEvents(service), QList<Event>{powerOff});
            continue;
        }
        // It works on: it checks in with the service.
        EXPECT_TRUE(waitFor([&] {
            const std::vector<devservice::RecordedRequest> requests = service.requests();
            return std::any_of(requests.begin(), requests.end(), [](const devservice::RecordedRequest &request) {
                return request.path == "/api/v1/device/checkin";
            });
        })) << diagnostics();
        if (run == 1) {
            ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
            ASSERT_NO_FATAL_FAILURE(expectEnded());
            EXPECT_EQ(endEvents(service), QList<Event>{appQuit});
            EXPECT_EQ(output.count("[PresenceReporter] The login manager has not answered GetSessionByPID yet"), 1)
                << diagnostics();
        } else {
            desktop.prepareForShutdown(true);
            ASSERT_NO_FATAL_FAILURE(expectEnded());
            EXPECT_EQ(endEvents(service), QList<Event>{powerOff});
        }
    }
    // A start that waited on either (a blocking call, or the first frame's wait without its bound)
    // would wait until their calls give up, a minute on; the bounded wait for the first frame adds
    // a third of a second. Seconds tell the two apart on a machine however busy.
    const qint64 added = *std::min_element(silent.begin(), silent.end()) - *std::min_element(answered.begin(), answered.end());
    EXPECT_LT(added, 5000) << "answered: " << answered[0] << ", " << answered[1] << " ms; silent: " << silent[0] << ", "
                           << silent[1] << " ms";
}

// A stop as the program starts, beside a portal that never answers: the program ends through its
// termination steps and reports the stop, whether it came during the first window's wait or after
// the launch (which of the two is the machine's doing; the wait itself is the start test's).
TEST_F(AppStart, AStopAsItStartsEndsTheProgramThroughItsTerminationStepsAndIsReported)
{
    struct Case {
        const char *name;
        const char *sessionState;
        std::function<void()> stop;
        QList<Event> heard;
    };
    const auto terminate = [&] { ASSERT_TRUE(signalProcess(program.processId(), SIGTERM)); };
    const std::vector<Case> cases{
        {"SIGTERM", "active", terminate, {appQuit}},
        {"SIGTERM at logout", "closing", terminate, {powerOff}},
        {"the login manager announces the power-off", "active", [&] { desktop.prepareForShutdown(true); }, {powerOff}},
    };
    ASSERT_TRUE(portal.offer(busAddress(), {.scheme = 1, .answerDelayMs = std::nullopt}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setSessionState(c.sessionState);
        ASSERT_NO_FATAL_FAILURE(begin({}));
        // The login manager has been subscribed to before it is asked for the delay; the
        // session's state is known once its lookup's answer has been taken.
        ASSERT_TRUE(waitFor([&] { return catchesStopSignals() && desktop.inhibitorsHeld() == 1 && knowsItsSession(); }, 10000))
            << diagnostics();
        ASSERT_NO_FATAL_FAILURE(c.stop());
        // Lost, the stop would leave the program running for good.
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(output.count("Velquist Child terminating"), 1) << diagnostics();
        EXPECT_EQ(endEvents(service), c.heard);
    }
}

// A logout right after login: the session is closing before the program starts, and SIGTERM comes
// as soon as the program holds it, long before its loop could take the login manager's answer
// naming the session. The stop waits for that answer and is reported as the logout, whichever way
// the program was started.
TEST_F(AppStart, AStopAsSoonAsItIsHeldAtLogoutIsReportedAsTheShutdown)
{
    desktop.setSessionState("closing");
    for (const QStringList &arguments : {QStringList(), QStringList{"--login"}}) {
        SCOPED_TRACE(arguments.isEmpty() ? "started by hand" : "started by the login agent");
        ASSERT_NO_FATAL_FAILURE(begin(arguments));
        ASSERT_TRUE(waitFor([&] { return catchesStopSignals(); }, 10000)) << diagnostics();
        ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
        ASSERT_NO_FATAL_FAILURE(expectEnded());
        EXPECT_EQ(output.count("Velquist Child terminating"), 1) << diagnostics();
        EXPECT_EQ(endEvents(service), QList<Event>{powerOff}) << diagnostics();
    }
}

// A stop that comes while the program is still being made, before it watches for stops: here an
// agent start that waits for the single-copy lock, which the test holds. The stop is held from
// the program's first line and runs the orderly stop once the program watches for it.
TEST_F(AppStart, AStopWhileTheProgramIsStillBeingMadeIsHeldForTheOrderlyStop)
{
    desktop.setSessionState("active");
    runtime = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(runtime->isValid());
    QLockFile runningCopy(QDir(runtime->path()).filePath(QStringLiteral("com.velquist.childmac.lock")));
    ASSERT_TRUE(runningCopy.tryLock());
    ASSERT_NO_FATAL_FAILURE(begin({"--login"}, {}, KeepRuntime::yes));
    // The program waits for the lock for seconds; what it catches before then, it caught at its
    // first line.
    ASSERT_TRUE(waitFor([&] { return catchesStopSignals(); }, 8000)) << "the stop signals are not held\n" << diagnostics();
    ASSERT_TRUE(signalProcess(program.processId(), SIGTERM));
    takeOutput();
    ASSERT_FALSE(output.contains("Velquist Child launched")) << diagnostics();
    runningCopy.unlock();

    ASSERT_NO_FATAL_FAILURE(expectEnded());
    EXPECT_EQ(output.count("Velquist Child terminating"), 1) << diagnostics();
    EXPECT_FALSE(output.contains("Velquist Child launched")) << diagnostics();
    // Started by the login agent: no quit to report.
    EXPECT_EQ(endEvents(service), QList<Event>{});
}

// Another start of the program beside a portal that never answers (a double click at login): it
// ends, and the running copy shows exactly one main window, whichever way that copy was started
// and whether the request came during the first window's wait or after the launch (the wait
// itself is the start test's).
TEST_F(AppStart, ASecondStartAsItStartsLeavesExactlyOneMainWindow)
{
    const QProcessEnvironment onScreen = startScreen();
    desktop.setSessionState("active");
    ASSERT_TRUE(portal.offer(busAddress(), {.scheme = 1, .answerDelayMs = std::nullopt}));
    const auto mainWindows = [&] {
        return screen->shownWindows({"--pid", QString::number(program.processId()), "--name", "^Velquist Child$"}).size();
    };
    for (const QStringList &arguments : {QStringList(), QStringList{"--login"}}) {
        SCOPED_TRACE(arguments.isEmpty() ? "started by hand" : "started by the login agent");
        endProgram();
        ASSERT_NO_FATAL_FAILURE(begin(arguments, onScreen));
        const QString socket = QDir(runtime->path()).filePath(QStringLiteral("com.velquist.childmac.sock"));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(socket); }, 10000)) << diagnostics();
        QProcess second;
        second.setProcessEnvironment(program.processEnvironment());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), {});
        ASSERT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
        ASSERT_TRUE(waitFor([&] { return output.contains("Velquist Child launched"); })) << diagnostics();
        ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindows() >= 1; }, 20000)) << diagnostics();
        // Two windows would be made within moments of each other, a closed launch window within
        // the same moment.
        QTest::qWait(3000);
        EXPECT_EQ(mainWindows(), 1) << diagnostics();
    }
}

} // namespace

#include "AppQuitTest.moc"
