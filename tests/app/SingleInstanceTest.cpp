// One running copy per user and the end of the session, mostly with the real program.

#include "AppTestSupport.h"
#include "app/VelquistChildMacApp.h"
#include "notices/BlockNoticeFeed.h"
#include "notices/NotificationManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "protection/BackgroundService.h"
#include "protection/PresenceReporter.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// Starts the real program as a child process and makes it compete with a copy that lives in this
// process or has just died. Copies compete when they get the same runtime folder and lock name,
// and a fresh pair of folders per test keeps the tests apart. A test first establishes who holds
// the lock, then starts or signals the program and waits with the event loop running, because a
// second copy's request is taken by that loop. Two tests drive the lock class directly instead,
// for an absent folder and for a holder about to exit.
class SingleInstanceTest : public ::testing::Test {
protected:
    // The program, with its per-user folders in this test's scratch space.
    void startProgram(QProcess &process)
    {
        ::startProgram(process, QStringLiteral(VELQUIST_CHILD_MAC_PATH), runtime.path(), config.path());
    }

    static bool finishes(QProcess &process)
    {
        // Runs the event loop while waiting, so a copy in this process can answer the child; a
        // blocking waitForFinished() would leave the request untaken. Gives false after 15
        // seconds.
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000);
    }

    QString lockName() const { return LoginAgent::label; }

    QTemporaryDir runtime;
    QTemporaryDir config;
};

TEST_F(SingleInstanceTest, SecondStartBringsTheRunningCopyForwardAndExitsZero)
{
    // The running copy: this process, with its window closed.
    AppTestEnvironment env;
    env.propertyListInstalled = false;
    auto state = env.makeState();
    auto agent = env.makeAgent(*state, {"VelquistChildMac"});
    PresenceReporter presence;
    NotificationCenter center;
    // No connection was opened under this name, so Qt yields a disconnected one and no notice
    // reaches a real desktop.
    UserNotificationCenter userNotifications{QDBusConnection(QStringLiteral("velquist-no-bus"))};
    NotificationManager notifications{userNotifications, center};
    BlockNoticeFeed feed({*state, env.keychainService, env.network, env.defaults, env.timers, env.clock}, &notifications);
    BackgroundService service(env.timers, presence, feed);
    VelquistChildMacApp scene({*state, service, *agent, notifications, feed, presence, center}, [] {});
    SingleInstance running(runtime.path(), lockName());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::primary);
    scene.appDelegate().observeReopenRequests(running);
    scene.launch();
    scene.sceneWindow()->close();
    QCoreApplication::processEvents();
    // Without this precondition the later wait for a visible window would pass even if the request
    // were ignored.
    ASSERT_FALSE(AppDelegate::hasVisibleWindows());

    QProcess second;
    ASSERT_NO_FATAL_FAILURE(startProgram(second));
    ASSERT_TRUE(finishes(second)) << second.readAll().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The output is still unread here: the readAll() in the assertion above runs only when that
    // assertion fails.
    EXPECT_FALSE(second.readAll().contains("Velquist Child launched"));
    // It stopped before touching the user's stored state.
    EXPECT_TRUE(QDir(config.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([] { return AppDelegate::hasVisibleWindows(); }, 5000));
    EXPECT_EQ(AppDelegate::mainWindowCandidates().size(), 1);

    // Its window is open but another one is in front: a further start brings it forward.
    QWindow *mainWindow = AppDelegate::mainWindowCandidates().value(0);
    QWindow elsewhere;
    elsewhere.show();
    elsewhere.requestActivate();
    // Focus must really have moved away first, or the last focus check could pass on the old
    // state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &elsewhere; }, 5000));
    QProcess third;
    ASSERT_NO_FATAL_FAILURE(startProgram(third));
    ASSERT_TRUE(finishes(third));
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == mainWindow; }, 5000));
    // The same pointer shows that the window was raised, not replaced; the plain second window
    // does not count as a candidate.
    EXPECT_EQ(AppDelegate::mainWindowCandidates(), QList<QWindow *>{mainWindow});
}

TEST_F(SingleInstanceTest, ACopyThatDiedDoesNotBlockTheNextStart)
{
    QProcess first;
    ASSERT_NO_FATAL_FAILURE(startProgram(first));
    // The socket file is the sign that the first copy has got as far as listening, so the kill
    // hits a copy that leaves something behind.
    const QString socket = QDir(runtime.path()).filePath(lockName() + ".sock");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 10000));
    // Sends SIGKILL, which cannot be handled, so the program gets no chance to clean up.
    first.kill();
    ASSERT_TRUE(finishes(first));

    SingleInstance next(runtime.path(), lockName());
    EXPECT_EQ(next.claim(), SingleInstance::Claim::primary);
    QSignalSpy reopen(&next, &SingleInstance::reopenRequested);

    QProcess second;
    ASSERT_NO_FATAL_FAILURE(startProgram(second));
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second.exitCode(), 0);
    // No further wait is needed: the second program ends once its request is taken, and finishes()
    // ran the loop meanwhile.
    EXPECT_EQ(reopen.count(), 1);
}

TEST_F(SingleInstanceTest, TheSessionsStopSignalsRunTheTerminationSteps)
{
    for (const int stopSignal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        QProcess program;
        ASSERT_NO_FATAL_FAILURE(startProgram(program));
        QByteArray output;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // readAll() empties the buffer and a line may arrive in pieces, such as "Velquist
                // Ch" and then "ild launched", so the pieces are joined before searching.
                output += program.readAll();
                return output.contains("Velquist Child launched");
            },
            10000))
            << output.toStdString();

        ASSERT_TRUE(signalProcess(program.processId(), stopSignal)) << output.toStdString();
        ASSERT_TRUE(finishes(program));
        output += program.readAll();
        // A signal left to its default action would give CrashExit here.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(output.contains("Velquist Child terminating")) << output.toStdString();
    }
}

TEST_F(SingleInstanceTest, WithoutAPrivateFolderTheCopyRunsUnguardedAndLeavesTheWorkingFolderAlone)
{
    const QString previous = QDir::currentPath();
    // An empty folder name resolves to the working folder, so a stray lock file would show up in
    // this empty scratch folder.
    ASSERT_TRUE(QDir::setCurrent(runtime.path()));
    DiagnosticsCapture diagnostics;

    SingleInstance unguarded(QString(), lockName());
    EXPECT_EQ(unguarded.claim(), SingleInstance::Claim::primary);

    EXPECT_TRUE(QDir(runtime.path()).isEmpty());
    EXPECT_TRUE(diagnostics.contains("Could not take the single-instance lock in \"\""));
    QDir::setCurrent(previous);
}

TEST_F(SingleInstanceTest, AStartThatWaitsTakesOverFromACopyOnItsWayOut)
{
    // The copy on its way out holds the lock a moment longer and ends without cleaning up, as a
    // hand-over to the launch agent does. With SIGCHLD ignored the kernel reaps it at once, as the
    // session's process manager would.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // The old action is kept and put back at the end, since this setting holds for the whole test
    // process.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const QString lockPath = QDir(runtime.path()).filePath(lockName() + ".lock");
    const pid_t leaving = ::fork();
    if (leaving == 0) {
        // Leaving through _exit skips this object's destructor, which would otherwise release the
        // lock and remove its file.
        QLockFile lock(lockPath);
        const char held = lock.tryLock() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::usleep(500 * 1000);
        ::_exit(0);
    }
    char held = 0;
    // Blocks until the child has tried the lock; claiming earlier could find it free and prove
    // nothing.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    SingleInstance next(runtime.path(), lockName());
    // The child exits after about 500 ms, well within the 10000 ms allowed, so the claim has to
    // outwait it.
    EXPECT_EQ(next.claim(10000), SingleInstance::Claim::primary);

    ::close(ready[0]);
    ::close(ready[1]);
    ::sigaction(SIGCHLD, &previous, nullptr);
}

} // namespace
