// Writes of the user defaults that do not reach the disk: reported, logged, and never taken for
// saved. Runs as root in a private mount namespace, where a folder can be made read-only.

#include "FlowTestFixture.h"
#include "ReadOnlyFolder.h"

namespace {

TEST(ReadOnlyDefaults, AFailedWriteIsReportedAndChangesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("defaults.ini");
    UserDefaults defaults(path);
    ASSERT_TRUE(defaults.set("kept", QStringLiteral("before")).ok());
    {
        ReadOnlyFolder readOnly(dir.path());
        ASSERT_TRUE(readOnly.active());
        const UserDefaults::Write changed = defaults.set("kept", QStringLiteral("after"));
        EXPECT_FALSE(changed.ok());
        EXPECT_TRUE(changed.failureText().startsWith("Failed to save kept: ")) << changed.failureText().toStdString();
        const UserDefaults::Write added = defaults.set("added", QStringLiteral("new"));
        EXPECT_FALSE(added.ok());
        const UserDefaults::Write removed = defaults.remove("kept");
        EXPECT_FALSE(removed.ok());
        EXPECT_TRUE(removed.failureText().startsWith("Failed to remove kept: ")) << removed.failureText().toStdString();
        // Reads show what the disk holds.
        EXPECT_EQ(defaults.string("kept"), QStringLiteral("before"));
        EXPECT_FALSE(defaults.contains("added"));
    }
    // Writable again: the next change reports its own outcome, and the failed ones stay unwritten.
    EXPECT_TRUE(defaults.set("later", QStringLiteral("saved")).ok());
    UserDefaults reread(path);
    EXPECT_EQ(reread.string("kept"), QStringLiteral("before"));
    EXPECT_FALSE(reread.contains("added"));
    EXPECT_EQ(reread.string("later"), QStringLiteral("saved"));
}

class ReadOnlyHome : public FlowTest {};

TEST_F(ReadOnlyHome, EnrollmentCompletedWithoutSavingLogsTheFailureAndStaysUnenrolled)
{
    auto state = makeState();
    state->startEnrollment(QStringLiteral("Mac"));
    ASSERT_TRUE(waitFor([&] { return state->isPollingEnrollment(); }));
    ASSERT_TRUE(server.completeEnrollment(state->deviceID()));
    {
        ReadOnlyFolder readOnly(dir.path());
        ASSERT_TRUE(readOnly.active());
        timers.advance(AppState::enrollmentPollInterval);
        ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[AppState] Enrollment completed successfully"); }));
    }
    const QStringList lines = diagnostics.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith("[AppState] Failed to save device info: ");
    })) << lines.join('\n').toStdString();
    EXPECT_FALSE(diagnostics.anyContains("Saved device info")) << lines.join('\n').toStdString();
    EXPECT_FALSE(state->isEnrolled());
    EXPECT_FALSE(state->deviceInfo());

    // Nothing reached the disk: the next start is not enrolled.
    EXPECT_FALSE(makeState()->isEnrolled());
}

TEST_F(ReadOnlyHome, AFailedClearingIsLoggedAndKeepsTheSecretOfTheRecordLeftOnDisk)
{
    auto state = makeEnrolledState();
    ASSERT_TRUE(state->isEnrolled());
    ASSERT_TRUE(keychainService.setSecret(QByteArray(32, 's')));
    {
        ReadOnlyFolder readOnly(dir.path());
        ASSERT_TRUE(readOnly.active());
        state->clearEnrollment();
    }
    const QStringList lines = diagnostics.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith("[AppState] Failed to remove com.velquist.deviceInfo: ");
    })) << lines.join('\n').toStdString();
    EXPECT_FALSE(diagnostics.contains("[AppState] Enrollment cleared")) << lines.join('\n').toStdString();
    EXPECT_FALSE(state->isEnrolled());

    // The record is still on disk, so the next start is enrolled, and it finds its secret.
    auto next = makeState();
    EXPECT_TRUE(next->isEnrolled());
    EXPECT_EQ(keychainService.getSecret(), QByteArray(32, 's'));

    // Once the folder is writable, clearing works as ever.
    diagnostics.clear();
    next->clearEnrollment();
    EXPECT_TRUE(diagnostics.contains("[AppState] Enrollment cleared"));
    EXPECT_FALSE(keychainService.getSecret());
    EXPECT_FALSE(makeState()->isEnrolled());
}

} // namespace
