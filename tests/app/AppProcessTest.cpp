// The real program as a user's session runs it: a log reader that goes away, and a quit while a
// system tool hangs. Runs as root in the simulation (sim/), where the system tools are ours.

#include "ProcessSignals.h"
#include "core/AppState.h"
#include "core/NetworkService.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString simState = QStringLiteral("/run/velquist-sim");

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid() && config.isValid());
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    }

    void TearDown() override { QFile::remove(simState + "/hang-scutil"); }

    // The per-user folders of the program, all in this test's scratch space.
    QStringList environment() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CONFIG_HOME=" + config.path(), "HOME=" + config.path(),
                "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
    }

    QProcessEnvironment processEnvironment() const
    {
        QProcessEnvironment env;
        for (const QString &entry : environment())
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        return env;
    }

    // An enrolled Mac whose service is not reachable, so that the background services run.
    void enroll()
    {
        UserDefaults defaults(config.filePath("velquist/com.velquist.childmac.ini"));
        ASSERT_TRUE(defaults.set(AppState::deviceInfoKey,
                                 QByteArray(R"({"device_id":"dev-12345678","device_name":"Mac",)"
                                            R"("enrolled_at":"2025-03-01T08:30:00Z"})"))
                        .ok());
        ASSERT_TRUE(defaults.set(NetworkService::apiURLKey, QStringLiteral("https://127.0.0.1:9")).ok());
    }

    bool runningCopyAnswered()
    {
        const QString socket = QDir(runtime.path()).filePath("com.velquist.childmac.sock");
        if (!QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 20000))
            return false;
        // A second start asks the running copy to come forward and ends once it was heard.
        QProcess second;
        second.setProcessEnvironment(processEnvironment());
        second.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), {});
        return second.waitForFinished(20000) && second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
    }

    QTemporaryDir runtime;
    QTemporaryDir config;
};

// Waits for `pid` to end within `ms`; its wait status, or nothing.
std::optional<int> waitForExit(pid_t pid, int ms)
{
    int status = 0;
    std::optional<int> ended;
    const bool endedInTime = QTest::qWaitFor(
        [&] {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                ended = status;
            return ended.has_value();
        },
        ms);
    return endedInTime ? ended : std::nullopt;
}

TEST_F(AppProcess, AReaderOfItsOutputThatGoesAwayDoesNotEndIt)
{
    // As "VelquistChildMac | head -c 1": one byte is read, then the reader is gone.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<QByteArray> envStore;
    for (const QString &entry : environment())
        envStore.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = VELQUIST_CHILD_MAC_PATH;
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
    ::close(pipeFds[0]);

    // It goes on writing its lines into nothing, and goes on running.
    EXPECT_TRUE(runningCopyAnswered());
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "it ended after its reader went away";

    // Told to quit, it writes its last line into nothing and ends normally.
    ASSERT_TRUE(signalProcess(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid, 30000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The resolver check's scutil never ends. Quitting must not wait for it: far less than the tool's
// one-minute bound.
TEST_F(AppProcess, QuittingWhileASystemToolHangsEndsAtOnce)
{
    ASSERT_TRUE(QFileInfo(simState).isDir()) << "runs inside the simulation";
    enroll();
    QFile hang(simState + "/hang-scutil");
    ASSERT_TRUE(hang.open(QIODevice::WriteOnly));
    hang.close();

    QProcess program;
    program.setProcessEnvironment(processEnvironment());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray output;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return QFileInfo::exists(simState + "/hung-scutil") && output.contains("Velquist Child launched");
        },
        30000))
        << output.toStdString();

    ASSERT_TRUE(signalProcess(program.processId(), SIGTERM)) << output.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000))
        << "still running while scutil hangs";
    output += program.readAll();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(output.contains("Velquist Child terminating")) << output.toStdString();
}

} // namespace
