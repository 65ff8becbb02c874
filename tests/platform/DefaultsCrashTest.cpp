// The user defaults of a process killed with SIGKILL at random moments while it saves them.
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

// The number on the last line the writer printed whole: the last save it saw return.
std::optional<long long> lastAcknowledged(const QByteArray &printed)
{
    const qsizetype end = printed.lastIndexOf('\n');
    if (end < 0)
        return std::nullopt;
    return printed.left(end).split('\n').last().toLongLong();
}

} // namespace

TEST(UserDefaultsCrash, KilledWhileSavingKeepsEveryAcknowledgedValueAndLeavesNothingBehind)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("velquist"));
    const QString path = folder + QStringLiteral("/com.velquist.childmac.ini");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "random seed " << seed);
    std::mt19937 random(seed);
    // From the writer's start, so that kills also land in its first save.
    std::uniform_int_distribution<int> killAfterMicroseconds(0, 40000);

    const QRegularExpression lockName(QStringLiteral("^com\\.velquist\\.childmac\\.ini\\.lock(\\.rmlock)*$"));
    long long acknowledged = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        QProcess writer;
        writer.start(QStringLiteral(VELQUIST_DEFAULTS_WRITER), {path, QString::number(acknowledged + 1)});
        QByteArray printed;
        // The first round lets a save finish, so that there is a file to keep.
        if (round == 0) {
            const auto acknowledgedOne = [&] {
                writer.waitForReadyRead(10);
                printed += writer.readAllStandardOutput();
                return printed.contains('\n');
            };
            ASSERT_TRUE(QTest::qWaitFor(acknowledgedOne, 20000)) << writer.readAllStandardError().toStdString();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(10000));
        printed += writer.readAllStandardOutput();
        acknowledged = lastAcknowledged(printed).value_or(acknowledged);

        // The next start reads every value; the record is the last acknowledged one, or the one after
        // it when the kill came between its save and its line.
        const UserDefaults defaults(path);
        EXPECT_TRUE(defaults.boolValue(QStringLiteral("showWindowAtAgentStart")));
        const QByteArray record = defaults.data(QStringLiteral("com.velquist.deviceInfo")).value_or(QByteArray());
        const long long stored = record.left(record.indexOf(' ')).toLongLong();
        EXPECT_TRUE(stored == acknowledged || stored == acknowledged + 1) << stored << " after " << acknowledged;
        acknowledged = stored;

        // Nothing else is left but locks that name their dead owner, which the next save takes over
        // at once. A lock its owner died before filling in would hold that save up for half a minute.
        for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (file.filePath() == path)
                continue;
            EXPECT_TRUE(lockName.match(file.fileName()).hasMatch()) << file.fileName().toStdString();
            EXPECT_GT(file.size(), 0) << file.fileName().toStdString();
        }
    }
}
