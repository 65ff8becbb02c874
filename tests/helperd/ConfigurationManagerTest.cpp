/*
 * Drives `ConfigurationManager` against a real file in a temporary folder and checks what reaches
 * the record in memory, the file and the log. The fixture hands out stores that share one path, so
 * a test can put text on disk, load it through one store, change it, and read the result back as
 * raw JSON or through a second store. Rejected input is expected to leave the defaults in place
 * with a logged reason. Modes, owners, links and the umask are set with system calls, because
 * those cases turn on what the file system reports about the file and not on its text.
 */
#include "EnforcementTestSupport.h"
#include "helperd/ConfigurationManager.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ConfigurationStore : public ::testing::Test {
protected:
    QString configPath() const { return dir.filePath(QStringLiteral("Velquist/helper-config.json")); }
    // The braces build the store directly in the caller, so no copy or move constructor is needed,
    // but the two-argument constructor must not be explicit. Two calls give separate records over
    // the same path, which is how a reload is tested.
    ConfigurationManager makeStore() const { return {configPath(), dir.filePath(QStringLiteral("Velquist"))}; }

    // Must stay `void`, because `ASSERT_TRUE` returns from the function it stands in; a failure
    // here ends this helper but not the calling test. An existing file is truncated and keeps its
    // owner and mode.
    void writeFile(const QByteArray &text) const
    {
        QDir().mkpath(dir.filePath(QStringLiteral("Velquist")));
        QFile file(configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QJsonObject fileObject() const
    {
        QFile file(configPath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QStringList lines() const { return log.messages(); }

    QTemporaryDir dir;
    LogCapture log;
};

// Protection on, `blockOtherDNS` off and version 3 all differ from the defaults (off, on, 1), so a
// test can tell a loaded file from a fallback. There is no `authToken` key.
const QByteArray storedFile = R"({
  "isProtectionEnabled": true,
  "dnsSettings": {"dnsServers": ["10.0.0.53"], "dnsServerIPs": ["10.0.0.53"],
                  "dohEndpoint": "https://dns.velquist.example/q", "blockOtherDNS": false, "enforceDoH": true},
  "lastUpdated": "2025-01-31T09:05:00Z",
  "version": 3
})";

QByteArray withLastUpdated(const QByteArray &value)
{
    // `replace` edits in place, so it works on a copy and the shared constant stays whole. The
    // value brings its own quotes or none, which lets a case insert a bare `null` or `1000`.
    QByteArray text = storedFile;
    return text.replace("\"2025-01-31T09:05:00Z\"", value);
}

} // namespace

TEST_F(ConfigurationStore, NoFileKeepsTheDefaultsAndTheFirstSaveWritesThemWithoutAToken)
{
    ConfigurationManager store = makeStore();
    store.load();
    EXPECT_EQ(lines(), QStringList{"No config file found, using defaults"});
    const HelperSettings settings = store.settings();
    EXPECT_FALSE(settings.isProtectionEnabled);
    EXPECT_EQ(settings.version, 1);
    EXPECT_TRUE(settings.dnsSettings.blockOtherDNS);
    EXPECT_TRUE(settings.dnsSettings.enforceDoH);
    EXPECT_FALSE(settings.authToken);

    store.save();
    // `keys()` comes back sorted, hence the alphabetical list. An unset token must leave its key
    // out altogether, not write it as null.
    EXPECT_EQ(fileObject().keys(), (QStringList{"dnsSettings", "isProtectionEnabled", "lastUpdated", "version"}));
    EXPECT_TRUE(lines().contains("Configuration saved to " + configPath()));
}

TEST_F(ConfigurationStore, AFileWithoutTokenLoadsAndUnknownKeysAreDroppedOnRewrite)
{
    QByteArray text = storedFile;
    writeFile(text.replace("\"version\": 3", "\"version\": 3, \"futureKey\": {\"a\": 1}"));
    ConfigurationManager store = makeStore();
    store.load();
    EXPECT_TRUE(lines().contains("Configuration loaded from " + configPath()));
    const HelperSettings settings = store.settings();
    EXPECT_TRUE(settings.isProtectionEnabled);
    EXPECT_FALSE(settings.dnsSettings.blockOtherDNS);
    EXPECT_EQ(settings.version, 3);
    EXPECT_EQ(settings.lastUpdated, QDateTime(QDate(2025, 1, 31), QTime(9, 5), Qt::UTC));
    EXPECT_FALSE(settings.authToken);

    // `change` edits the record and also writes it, since the file is read back with no `save` in
    // between. The rewrite comes from the record, so `futureKey`, which has no field there, is
    // lost, while the stored time and version come through untouched.
    store.change([](HelperSettings &s) { s.authToken = QStringLiteral("abc"); });
    const QJsonObject rewritten = fileObject();
    EXPECT_FALSE(rewritten.contains("futureKey"));
    EXPECT_EQ(rewritten.value("lastUpdated").toString(), "2025-01-31T09:05:00Z");
    EXPECT_EQ(rewritten.value("version").toInt(), 3);
    EXPECT_EQ(rewritten.value("authToken").toString(), "abc");
}

struct BrokenFile {
    // Becomes the suffix of the generated test name, so it may hold only letters and digits and
    // must be unique in the list.
    const char *name;
    QByteArray text;
};

class UnreadableConfiguration : public ConfigurationStore, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(UnreadableConfiguration, KeepsTheDefaultsAndSaysWhy)
{
    writeFile(GetParam().text);
    ConfigurationManager store = makeStore();
    // Taken before `load`, so the comparison shows that a file failing halfway leaves no field
    // changed, not even the valid `isProtectionEnabled` ahead of the bad value.
    const HelperSettings defaults = store.settings();
    store.load();
    EXPECT_EQ(store.settings(), defaults);
    ASSERT_EQ(lines().size(), 1);
    EXPECT_TRUE(lines().first().startsWith("Failed to load configuration: ")) << lines().first().toStdString();
}

// Apart from the truncated `notJson`, the cases alter one spot of a file that otherwise loads, so
// the rejection can be put down to that spot. For example, `fractionalVersion` turns version 3
// into 1.5, which must be refused and not rounded.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationStore, UnreadableConfiguration,
    ::testing::Values(BrokenFile{"lastUpdatedMissing", withLastUpdated("null")},
                      BrokenFile{"fractionalSeconds", withLastUpdated("\"2025-01-31T09:05:00.250Z\"")},
                      BrokenFile{"offsetInsteadOfZ", withLastUpdated("\"2025-01-31T09:05:00+00:00\"")},
                      BrokenFile{"timeAsNumber", withLastUpdated("1000")},
                      BrokenFile{"fractionalVersion", QByteArray(storedFile).replace("\"version\": 3", "\"version\": 1.5")},
                      BrokenFile{"tokenAsNumber", QByteArray(storedFile).replace("\"version\": 3", "\"version\": 3, \"authToken\": 5")},
                      BrokenFile{"brokenDnsSettings", QByteArray(storedFile).replace("\"enforceDoH\": true", "\"enforceDoH\": 1")},
                      BrokenFile{"notJson", "{\"isProtectionEnabled\": tru"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigurationStore, SavedFileIsReadableOnlyByItsOwnerAndReplacedWhole)
{
    ConfigurationManager store = makeStore();
    store.change([](HelperSettings &s) { s.authToken = QStringLiteral("secret"); });
    // The second change writes over an existing file, so the checks below cover replacement as
    // well as creation. The folder listing then shows that no temporary is left beside the result.
    store.change([](HelperSettings &s) { s.isProtectionEnabled = true; });

    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(configPath()).constData(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so the comparison is exact.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(QDir(dir.filePath("Velquist")).entryList(QDir::Files), QStringList{"helper-config.json"});

    ConfigurationManager reloaded = makeStore();
    reloaded.load();
    EXPECT_EQ(reloaded.settings(), store.settings());
}

TEST_F(ConfigurationStore, TemporariesLeftByACrashedRunWithTheSameProcessIdDoNotStopTheSave)
{
    // What a run with this process id leaves when it dies between creating and renaming its temporary.
    writeFile("");
    // Occupies the names ending in 1 to 32 for this process, so a save that gave up at the first
    // name already taken would fail here.
    for (int count = 1; count <= 32; ++count) {
        QFile stale(configPath() + QStringLiteral(".tmp-%1-%2").arg(::getpid()).arg(count));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    ConfigurationManager store = makeStore();
    store.change([](HelperSettings &s) { s.authToken = QStringLiteral("kept"); });
    EXPECT_TRUE(lines().contains("Configuration saved to " + configPath()));
    EXPECT_EQ(fileObject().value("authToken").toString(), "kept");
}

TEST_F(ConfigurationStore, SaveFailureIsLoggedAndTheRecordStaysInMemory)
{
    writeFile("");
    // Uses a regular file as the folder. Creating something beneath it fails even for root, which
    // a folder without write permission would not ensure.
    ConfigurationManager store(configPath() + QStringLiteral("/inside-a-file.json"), configPath());
    store.change([](HelperSettings &s) { s.isProtectionEnabled = true; });
    EXPECT_TRUE(store.settings().isProtectionEnabled);
    ASSERT_FALSE(lines().isEmpty());
    EXPECT_TRUE(lines().last().startsWith("Failed to save configuration: "));
}

TEST_F(ConfigurationStore, AFileOthersCouldWriteOrALinkIsNotTrusted)
{
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
    };
    // 0620 adds the group's write bit to an owner-only file and 0602 adds the one for others; the
    // last case has a harmless mode, so only its owner can be the reason for refusal.
    const Case cases[] = {
        {"writable by the group", ::geteuid(), 0620},
        {"writable by others", ::geteuid(), 0602},
        {"owned by another user", 65534, 0600},
    };
    for (const Case &entry : cases) {
        if (entry.owner != ::geteuid() && ::geteuid() != 0)
            continue; // only root can give a file away
        SCOPED_TRACE(entry.name);
        writeFile(storedFile);
        const QByteArray path = QFile::encodeName(configPath());
        ASSERT_EQ(::chmod(path.constData(), entry.mode), 0);
        // A group of -1 leaves the group as it is. The mode is set beforehand, while the file
        // still belongs to the test's user.
        ASSERT_EQ(::chown(path.constData(), entry.owner, gid_t(-1)), 0);
        log.clear();
        ConfigurationManager store = makeStore();
        store.load();
        // The stored file turns protection on, so false means that its content was not taken over.
        EXPECT_FALSE(store.settings().isProtectionEnabled);
        EXPECT_EQ(lines().filter(QRegularExpression("^Failed to load configuration: .* is owned by UID \\d+ with mode 0\\d{3}; ")).size(), 1)
            << lines().join('\n').toStdString();
        // Opening an existing file would keep the last case's owner and mode, and `QFile::link`
        // below fails if the path is taken.
        QFile::remove(configPath());
    }

    // A link to a file that would pass is not followed.
    QTemporaryDir elsewhere;
    const QString real = elsewhere.filePath(QStringLiteral("helper-config.json"));
    QFile file(real);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(storedFile);
    file.close();
    ASSERT_TRUE(QFile::link(real, configPath()));
    log.clear();
    ConfigurationManager store = makeStore();
    store.load();
    EXPECT_FALSE(store.settings().isProtectionEnabled);
    EXPECT_EQ(lines().filter(QStringLiteral("Failed to load configuration: ")).size(), 1);
}

TEST_F(ConfigurationStore, TheFolderIsMadeOrMadePrivateWhateverTheUmask)
{
    const QString folder = dir.filePath(QStringLiteral("Velquist"));
    // The umask belongs to the whole process, so it is put back further down. At 0 it removes no
    // bits, so a folder made with a plain 0777 request would stay writable by everyone and fail
    // the 0755 check.
    const mode_t previous = ::umask(0);
    makeStore().secureDirectory();
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    log.clear();
    // The folder now exists with mode 0777, so this call has to narrow it instead of creating it,
    // and to log the mode it found.
    makeStore().secureDirectory();
    ::umask(previous);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(lines().filter(QRegularExpression("^SECURITY: .*/Velquist was owned by UID \\d+ with mode 0777; now UID \\d+ with mode 0755$")).size(), 1)
        << lines().join('\n').toStdString();
}
