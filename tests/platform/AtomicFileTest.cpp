/*
 * Checks on real files in a temporary folder how AtomicFile replaces a file and clears away
 * temporaries left beside it. One test plants look-alike names next to a target and compares what
 * vanished with what the removal reported; the other writes the same target twice and inspects
 * content, mode and folder.
 */
#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed open ends only this helper, not the calling test. The bytes reach the disk when the
// QFile is destroyed on return.
void touch(const QString &path, const QByteArray &bytes = "token-bearing leftovers")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(AtomicFile, StaleTemporariesOfTheTargetAreRemovedAndNothingElse)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("helper-config.json"));
    touch(target, "kept");
    struct Case {
        const char *name;
        bool stale;
    };
    // A stale name is the target's full name, a dot and exactly six letters or digits: "AbC123"
    // fits, while "abc12" has five and "abc1234" seven.
    const Case cases[] = {
        {"helper-config.json.AbC123", true},
        {"helper-config.json.zz9Q0a", true},
        {"helper-config.json.abc12", false},    // too short for the writer's pattern
        {"helper-config.json.abc1234", false},  // too long
        {"helper-config.json.ab-123", false},   // not a letter or digit
        {"helper-config.json.velquist.backup", false},
        {"other.json.AbC123", false},           // another target's
        {"xhelper-config.json.AbC123", false},
    };
    for (const Case &entry : cases)
        touch(dir.filePath(QString::fromLatin1(entry.name)));
    // A link or a folder with a matching name was not made by the writer.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(dir.filePath(QStringLiteral("helper-config.json.Lnk123"))).constData()), 0);
    // "Lnk123" and "Dir123" both fit the six-character pattern, so only the kind of entry can
    // spare them.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("helper-config.json.Dir123")));

    const QStringList removed = AtomicFile::removeStaleTemporaries(target);

    QStringList expectedRemoved;
    for (const Case &entry : cases) {
        const QString path = dir.filePath(QString::fromLatin1(entry.name));
        EXPECT_EQ(QFile::exists(path), !entry.stale) << entry.name;
        if (entry.stale)
            expectedRemoved.append(path);
    }
    // Both lists are sorted because the order of the returned paths is not part of what is
    // checked.
    QStringList sortedRemoved = removed;
    sortedRemoved.sort();
    expectedRemoved.sort();
    EXPECT_EQ(sortedRemoved, expectedRemoved);
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("helper-config.json.Lnk123"))).isSymLink());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("helper-config.json.Dir123"))).isDir());
    EXPECT_TRUE(QFile::exists(target));
}

TEST(AtomicFile, WriteReplacesTheTargetAndLeavesNoTemporary)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("auth-token"));
    // The result tests false when the write succeeds.
    ASSERT_FALSE(AtomicFile::write(target, "first", 0600));
    ASSERT_FALSE(AtomicFile::write(target, "second", 0640));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "second");
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // The mask drops the file type bits from st_mode; the second write's 0640 must have replaced
    // the first's 0600.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("auth-token")});
    EXPECT_TRUE(AtomicFile::removeStaleTemporaries(target).isEmpty());
}
