// The application's stored records in its user defaults, saved by a process killed with SIGKILL at
// random moments while it saves them.
#include "core/Models.h"
#include "notices/BlockNoticeState.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace {

// One stored record: its key, its saved form with "%1" where the save's number goes, and how the
// application reads the number back (nothing when the record does not read).
struct StoredRecord {
    const char *name;
    QString key;
    QByteArray savedForm;
    std::function<std::optional<long long>(const QByteArray &)> numberOf;
};

QByteArray deviceRecordForm()
{
    StoredDeviceInfo info{.deviceId = "%1", .deviceName = "Kid's Mac", .enrolledAt = QDateTime::fromSecsSinceEpoch(1740817800, Qt::UTC),
                          .dohEndpoint = QString("https://family.dns.velquist.example/dns-query/token"), .upgradeState = QString("upgraded"),
                          .dohToken = QString("token")};
    return info.toJson();
}

QByteArray noticeStateForm()
{
    BlockNoticeState state;
    state.cursor = "%1";
    state.alertedKeys = {"n1"};
    state.notices = {{.id = "n1", .at = QDateTime::fromSecsSinceEpoch(1740817800, Qt::UTC), .site = "games.example",
                      .title = "Games blocked", .body = QString(600, QLatin1Char('b')), .ask = true}};
    state.serverClockOffset = -2.5;
    return state.toJson();
}

void PrintTo(const StoredRecord &record, std::ostream *out)
{
    *out << record.name;
}

// The number on the last line the writer printed whole: the last save it saw return.
std::optional<long long> lastAcknowledged(const QByteArray &printed)
{
    const qsizetype end = printed.lastIndexOf('\n');
    if (end < 0)
        return std::nullopt;
    return printed.left(end).split('\n').last().toLongLong();
}

class StoredStateCrash : public ::testing::TestWithParam<StoredRecord> {};

} // namespace

TEST_P(StoredStateCrash, KilledWhileSavingKeepsEveryAcknowledgedSaveAndLeavesNothingBehind)
{
    const StoredRecord &record = GetParam();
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
        writer.start(QStringLiteral(VELQUIST_DEFAULTS_WRITER),
                     {path, QString::number(acknowledged + 1), record.key, QString::fromUtf8(record.savedForm)});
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
        const std::optional<long long> stored = record.numberOf(defaults.data(record.key).value_or(QByteArray()));
        ASSERT_TRUE(stored) << "the stored record does not read";
        EXPECT_TRUE(*stored == acknowledged || *stored == acknowledged + 1) << *stored << " after " << acknowledged;
        acknowledged = *stored;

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

INSTANTIATE_TEST_SUITE_P(
    Records, StoredStateCrash,
    ::testing::Values(StoredRecord{"deviceRecord", QStringLiteral("com.velquist.deviceInfo"), deviceRecordForm(),
                                   [](const QByteArray &bytes) -> std::optional<long long> {
                                       const std::optional<StoredDeviceInfo> info = StoredDeviceInfo::fromJson(bytes);
                                       return info ? std::optional(info->deviceId.toLongLong()) : std::nullopt;
                                   }},
                      StoredRecord{"noticeState", QStringLiteral("com.velquist.blockNotices"), noticeStateForm(),
                                   [](const QByteArray &bytes) -> std::optional<long long> {
                                       const std::optional<BlockNoticeState> state = BlockNoticeState::fromJson(bytes);
                                       return state ? std::optional(state->cursor.toLongLong()) : std::nullopt;
                                   }}),
    [](const ::testing::TestParamInfo<StoredRecord> &info) { return std::string(info.param.name); });
