#include "Fakes.h"
#include "ProcessSignals.h"
#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(ProcessRunner, ReadsBothStreamsOnOnePipeInOrder)
{
    const ProcessResult r = ProcessRunner::system().run(
        "/bin/sh", {"-c", "echo first; echo second >&2; echo third; exit 3"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, QByteArray("first\nsecond\nthird\n"));
    EXPECT_EQ(r.exitStatus, 3);
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    const ProcessResult r = ProcessRunner::system().run("/bin/echo", {"a b", "$(id)", ";rm -rf /"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, QByteArray("a b $(id) ;rm -rf /\n"));
}

TEST(ProcessRunner, MissingProgramReportsStartError)
{
    const ProcessResult r = ProcessRunner::system().run("/nonexistent/tool", {"--dns"});
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.startError.contains("/nonexistent/tool"));
    EXPECT_TRUE(r.output.isEmpty());
}

TEST(ProcessRunner, ChildDoesNotHoldOtherPipesOpen)
{
    // A descriptor left inheritable by someone else in this process must not reach the child,
    // or it could hold another child's pipe open.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    const ProcessResult r = ProcessRunner::system().run("/bin/sh", {"-c", "ls /proc/self/fd | wc -l"});
    ASSERT_TRUE(r.started);
    // stdin, stdout, stderr and the descriptor ls uses for the listing.
    EXPECT_EQ(r.output.trimmed().toInt(), 4);
    ::close(leaked[0]);
    ::close(leaked[1]);
}

// A tool that does not end is killed, with whatever it started, once the bound has passed; what it
// printed comes back and the caller goes on. The bound is short here; the product's is a minute.
TEST(ProcessRunner, ToolsThatDoNotEndAreKilledAtTheBound)
{
    SystemProcessRunner runner(std::chrono::milliseconds(1500));
    const struct {
        const char *name;
        const char *script;
        QByteArray output;
        int exitStatus;
    } cases[] = {
        {"never ends", "echo started; exec sleep 1000", "started\n", -1},
        {"closed its output, never ends", "echo started; exec sleep 1000 > /dev/null 2>&1", "started\n", -1},
        // It ended, but what it left behind holds the pipe open.
        {"left a child holding its output", "sleep 1000 & echo $!", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = runner.run("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(r.started);
        EXPECT_TRUE(r.killedAtBound);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        if (!c.output.isEmpty()) {
            EXPECT_EQ(r.output, c.output);
            continue;
        }
        // The child it left behind went with it (gone, or a zombie waiting for its new parent).
        const QString stat = QStringLiteral("/proc/%1/stat").arg(r.output.trimmed().toInt());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QFile file(stat);
                return !file.open(QIODevice::ReadOnly) || file.readAll().contains(") Z ");
            },
            10000));
    }

    const ProcessResult quick = runner.run("/bin/sh", {"-c", "echo done; exit 2"});
    EXPECT_FALSE(quick.killedAtBound);
    EXPECT_EQ(quick.output, "done\n");
    EXPECT_EQ(quick.exitStatus, 2);
}

// The daemon's own threads keep its stop signals blocked, and whoever started it may have left some
// ignored: a tool must still act on the signals it is sent, as it would started anywhere else, so it
// starts with an empty mask and no signal ignored. The bound's SIGKILL needs neither: nothing blocks
// or ignores it.
TEST(ProcessRunner, ToolsStartWithAnEmptySignalMaskAndNoIgnoredSignals)
{
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1})
        sigaddset(&blocked, signal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousHup {}, previousUsr2 {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousUsr2), 0);

    const ProcessResult r = ProcessRunner::system().run("/bin/cat", {"/proc/self/status"});

    ::sigaction(SIGHUP, &previousHup, nullptr);
    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_TRUE(r.started) << r.startError.toStdString();
    ASSERT_TRUE(r.output.contains("SigBlk:")) << r.output.toStdString();
    // The standard signals, 1 to 31. The C library's spawn leaves the two signals it keeps for
    // itself (32 and 33, below SIGRTMIN) ignored in the child, whatever the caller does.
    const quint64 standardSignals = (quint64(1) << 31) - 1;
    EXPECT_EQ(signalSet(r.output, "SigBlk") & standardSignals, 0u) << r.output.toStdString();
    EXPECT_EQ(signalSet(r.output, "SigIgn") & standardSignals, 0u) << r.output.toStdString();
}

// Callers judge the tools' English output by its text: it must not follow the caller's locale.
TEST(ProcessRunner, ToolsGetAFixedMinimalEnvironment)
{
    const QByteArray path = qgetenv("PATH");
    qputenv("LANG", "de_DE.UTF-8");
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("PATH", "/tmp/elsewhere");
    const ProcessResult r = ProcessRunner::system().run("/usr/bin/env", {});
    qunsetenv("LANG");
    qunsetenv("LC_ALL");
    qputenv("PATH", path);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(UserDefaults, PersistsAcrossInstancesWithPrivateMode)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/defaults.ini");
    {
        UserDefaults d(path);
        d.set("com.velquist.apiBaseURL", QStringLiteral("https://x.example"));
        d.set("blob", QByteArray("{\"a\":1}"));
        d.set("flag", true);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UserDefaults again(path);
    EXPECT_EQ(again.string("com.velquist.apiBaseURL"), QStringLiteral("https://x.example"));
    EXPECT_EQ(again.data("blob"), QByteArray("{\"a\":1}"));
    EXPECT_TRUE(again.boolValue("flag"));
    EXPECT_FALSE(again.data("com.velquist.apiBaseURL").has_value());
    again.remove("blob");
    EXPECT_FALSE(UserDefaults(path).contains("blob"));
}

TEST(MainQueue, AsyncRunsLaterAndIsDroppedWhenContextIsGone)
{
    int ran = 0;
    auto *context = new QObject;
    MainQueue::async([&] { ++ran; }, context);
    MainQueue::async([&] { ran += 10; });
    EXPECT_EQ(ran, 0);
    delete context;
    QTest::qWait(20);
    EXPECT_EQ(ran, 10);
}

TEST(MainQueue, SyncFromWorkerRunsOnMainThread)
{
    bool onMain = false;
    std::thread worker([&] { MainQueue::sync([&] { onMain = MainQueue::isMainThread(); }); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return onMain; }, 2000));
    worker.join();
    EXPECT_TRUE(onMain);
}

TEST(SerialQueue, RunsItemsInOrderOneAtATime)
{
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        SerialQueue q("test");
        for (int i = 0; i < 50; ++i)
            q.async([&, i] {
                if (++running > 1)
                    overlapped = true;
                seen.push_back(i);
                --running;
            });
        q.sync([] {});
    }
    ASSERT_EQ(seen.size(), 50u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, ClosingDropsWhatWaitsRunsTheLastItemAfterTheRunningOneAndRefusesMore)
{
    SerialQueue q("test");
    QSemaphore inside, release, lastRan;
    std::vector<QString> ran;
    q.async([&] {
        inside.release();
        release.acquire();
        ran.push_back("running");
    });
    inside.acquire();
    q.async([&] { ran.push_back("waiting"); });
    q.close([&] {
        ran.push_back("last");
        lastRan.release();
    });
    EXPECT_FALSE(q.async([&] { ran.push_back("after closing"); }));
    q.sync([&] { ran.push_back("sync after closing"); }); // returns without running
    q.close([&] { ran.push_back("second last"); });
    release.release();
    ASSERT_TRUE(lastRan.tryAcquire(1, 10000));
    EXPECT_EQ(ran, (std::vector<QString>{"running", "last"}));
}

TEST(ManualTimerFactory, FiresInTimeOrderAndHonoursInvalidateAndOwner)
{
    ManualTimerFactory timers;
    QStringList fired;
    auto owner = std::make_unique<QObject>();
    auto every60 = timers.scheduleRepeating(60, owner.get(), [&] { fired << "60"; });
    timers.scheduleOnce(1, owner.get(), [&] { fired << "once"; });
    timers.scheduleRepeating(30, nullptr, [&] { fired << "30"; });
    timers.advance(61);
    // At 60 s both are due; the one made first fires first.
    EXPECT_EQ(fired, QStringList({"once", "30", "60", "30"}));
    every60->invalidate();
    owner.reset();
    fired.clear();
    timers.advance(60);
    EXPECT_EQ(fired, QStringList({"30", "30"}));
}
