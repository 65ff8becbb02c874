/*
 * Checks how the logger writes to a file and which lines it counts as records. The log path is one
 * setting shared by the whole process, so the fixture points it into a fresh temporary folder
 * before each test and away from it afterwards; the tests log and then read the file back, split
 * at newlines. Because a complete file ends in a newline, that split leaves an empty last element,
 * which the expected sizes include or take off first. The record test needs no file and goes
 * through a table of messages.
 */
#include "helperd/Logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QTest>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override { Logger::setLogFilePath(path()); }
    // The temporary folder is deleted with the fixture, so whatever logs later must not still
    // point into it.
    void TearDown() override { Logger::setLogFilePath(QStringLiteral("/dev/null")); }

    QString path() const { return dir.filePath(QStringLiteral("velquist-helper.log")); }

    static QStringList linesOf(const QString &path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    }
    QStringList lines() const { return linesOf(path()); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(LogFile, LinesAreStampedInUtcWholeSecondsAndAppended)
{
    QFile existing(path());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("earlier line\n");
    existing.close();

    Logger::log(QStringLiteral("Client connected"));
    Logger::log(QStringLiteral("Zugriff verweigert für ü"));

    const QStringList written = lines();
    // Four elements: the line that was there before, two logged ones and the empty one after the
    // last newline. Truncating on open would lose the first.
    ASSERT_EQ(written.size(), 4) << written.join('|').toStdString();
    EXPECT_EQ(written[0], "earlier line");
    const QRegularExpression stamped(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)$"));
    EXPECT_EQ(stamped.match(written[1]).captured(1), "Client connected");
    EXPECT_EQ(stamped.match(written[2]).captured(1), QStringLiteral("Zugriff verweigert für ü"));
    EXPECT_EQ(written[3], "");
}

TEST_F(LogFile, LinesFromManyThreadsStayWholeInTheFileAndOnStandardOutput)
{
    // Standard output goes to a file of the test's for the while.
    const QString outputPath = dir.filePath(QStringLiteral("stdout"));
    const int output = ::open(QFile::encodeName(outputPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    // The saved copy lets standard output be put back before the checks, so that their messages do
    // not end up in the file being examined.
    const int savedOutput = ::dup(STDOUT_FILENO);
    ::dup2(output, STDOUT_FILENO);

    constexpr int threads = 16;
    constexpr int linesEach = 200;
    std::vector<std::thread> writers;
    for (int i = 0; i < threads; ++i)
        writers.emplace_back([i] {
            // Each thread writes its own text, several times longer than a pipe's atomic write.
            const QString message = QStringLiteral("Handling XPC request: %1 ").arg(i) + QString(5000, QLatin1Char('a' + i));
            for (int n = 0; n < linesEach; ++n)
                Logger::log(message);
        });
    for (std::thread &writer : writers)
        writer.join();
    ::dup2(savedOutput, STDOUT_FILENO);
    ::close(savedOutput);
    ::close(output);

    for (const QString &where : {path(), outputPath}) {
        QStringList written = linesOf(where);
        EXPECT_EQ(written.takeLast(), "") << where.toStdString();
        // 16 threads with 200 lines each make 3200 lines in either file.
        EXPECT_EQ(written.size(), threads * linesEach) << where.toStdString();
        for (int i = 0; i < threads; ++i) {
            const QString message = QStringLiteral("Handling XPC request: %1 ").arg(i) + QString(5000, QLatin1Char('a' + i));
            // The pattern covers a line from its stamp to its end, so another thread's text mixed
            // into it, or a missing piece, brings this thread's count below 200.
            EXPECT_EQ(written.filter(QRegularExpression(QStringLiteral("^\\[[^]]+\\] ") + message + '$')).size(), linesEach)
                << where.toStdString() << ", thread " << i;
        }
    }
}

TEST_F(LogFile, AFileRemovedOrMovedAwayIsMadeAgain)
{
    Logger::log(QStringLiteral("first"));
    ASSERT_TRUE(QFile::remove(path()));
    Logger::log(QStringLiteral("after removal"));
    QStringList written = lines();
    // The first line went with the removed file, so only the second and the empty end remain.
    ASSERT_EQ(written.size(), 2);
    EXPECT_TRUE(written[0].endsWith("] after removal"));

    // A move is noticed within a second: lines go on to the moved file until then.
    const QString moved = dir.filePath(QStringLiteral("velquist-helper.log.1"));
    ASSERT_TRUE(QFile::rename(path(), moved));
    int sent = 0;
    // Logs until the path exists again, so the last line sent is the one that made the new file.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        Logger::log(QStringLiteral("after move %1").arg(++sent));
        return QFile::exists(path());
    }, 10000));
    written = lines();
    ASSERT_EQ(written.size(), 2);
    EXPECT_TRUE(written[0].endsWith(QStringLiteral("] after move %1").arg(sent)));
    // If the fifth line made the new file, the moved one holds "after removal" and four more: 1 +
    // 5 - 1 = 5.
    EXPECT_EQ(linesOf(moved).size() - 1, 1 + sent - 1) << "every earlier line is in the moved file";

    // A link planted at the log's path is not followed.
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QFile::remove(path()));
    // The link's target does not exist, so a logger that followed the link would create it.
    ASSERT_TRUE(QFile::link(elsewhere, path()));
    Logger::log(QStringLiteral("after link"));
    EXPECT_FALSE(QFile::exists(elsewhere));
}

// Which lines a bound on a peer's lines may only count, never drop unseen.
TEST(LogLines, RefusalsAndFailuresAreRecordsWhateverAPeerSends)
{
    struct Case {
        const char *message;
        bool record;
    };
    const Case cases[] = {
        {"SECURITY: rejected non-Velquist DNS settings without the admin token", true},
        {"SECURITY: 'disableProtection' without the admin token from PID 41, UID 501", true},
        {"Failed to save configuration: Could not move into place /Library/Velquist/helper-config.json: Is a directory", true},
        {"Failed to decode XPC request", true},
        {"Command failed: /usr/sbin/networksetup -listallnetworkservices: No such file or directory", true},
        {"FirewallWatchdog: Command failed: /sbin/pfctl -s info: No such file or directory", true},
        {"FirewallWatchdog: Failed to re-apply firewall rules: Failed to load firewall rules: x", true},
        {"DNS settings applied with some errors: Wi-Fi: Command failed: Error", true},
        {"DoH configuration warning: invalidDoHEndpoint", true},
        {"Handling XPC request: ping", false},
        {"Updating settings...", false},
        {"Configuration saved to /Library/Velquist/helper-config.json", false},
        {"FirewallWatchdog: Starting (check interval: 10s)", false},
        // A peer's text comes after the line's own opening.
        {"Handling XPC request: Failed to save configuration", false},
        {"Handling XPC request: SECURITY: x", false},
        {"Process path for PID 41: /tmp/Failed to ", false},
    };
    // "Failed to save configuration: ..." is a record, but the same words after "Handling XPC
    // request: " are not, as a peer could have sent them.
    for (const Case &entry : cases)
        EXPECT_EQ(Logger::isRecordLine(QString::fromUtf8(entry.message)), entry.record) << entry.message;
}
