// What the tests' private buses start: the services of the folder their test offers, and nothing
// that the machine's standard service folders describe (a desktop's portal, notification server or
// keyring), wherever the bus's environment puts those folders.
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A session bus reads the services of dbus-1/services under the runtime folder, the data home and
// each data folder. Each of those here describes a service of its own.
struct StandardPlace {
    const char *variable;
    const char *service;
};
const StandardPlace runtimeDir{"XDG_RUNTIME_DIR", "com.velquist.test.FromRuntimeDir"};
const StandardPlace dataHome{"XDG_DATA_HOME", "com.velquist.test.FromDataHome"};
const StandardPlace dataDirs{"XDG_DATA_DIRS", "com.velquist.test.FromDataDirs"};
const std::vector<StandardPlace> standardPlaces{runtimeDir, dataHome, dataDirs};
const QString offeredService = QStringLiteral("com.velquist.test.Offered");

const std::string serviceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
// A started service that fails: it was started, and the bus answers at once.
const std::string childExited = "org.freedesktop.DBus.Error.Spawn.ChildExited";

class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        for (const StandardPlace &place : standardPlaces) {
            const QString folder = root.filePath(QString::fromLatin1(place.variable));
            describe(folder + QStringLiteral("/dbus-1/services"), QString::fromLatin1(place.service));
            desktop.insert(QString::fromLatin1(place.variable), folder);
        }
        describe(offeredFolder(), offeredService);
    }

    QString offeredFolder() const { return root.filePath(QStringLiteral("offered")); }
    QString markOf(const QString &service) const { return root.filePath(QStringLiteral("started-") + service); }

    // A service whose program leaves a mark and fails.
    void describe(const QString &folder, const QString &service)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile description(folder + QLatin1Char('/') + service + QStringLiteral(".service"));
        ASSERT_TRUE(description.open(QIODevice::WriteOnly));
        description.write("[D-BUS Service]\nName=" + service.toUtf8() + "\nExec=/bin/sh -c 'touch " + markOf(service).toUtf8()
                          + "; exit 1'\n");
    }

    // How a bus answered a call to a name: the error's name, and what to show when it is not the
    // one expected.
    struct Answer {
        std::string error;
        QString output;
    };

    // Calls the service of each of `places` and the offered one on a bus; only the offered one is
    // started, and only when the bus was given its folder.
    void expectStartsOnlyTheOffered(const std::function<Answer(const QString &service)> &call, bool offered,
                                    const std::vector<StandardPlace> &places = standardPlaces)
    {
        for (const StandardPlace &place : places) {
            SCOPED_TRACE(place.variable);
            const QString service = QString::fromLatin1(place.service);
            const Answer answer = call(service);
            EXPECT_EQ(answer.error, serviceUnknown) << answer.output.toStdString();
            EXPECT_FALSE(QFile::remove(markOf(service))) << "started from the folder of " << place.variable;
        }
        SCOPED_TRACE("the test's own folder");
        const Answer answer = call(offeredService);
        EXPECT_EQ(answer.error, offered ? childExited : serviceUnknown) << answer.output.toStdString();
        EXPECT_EQ(QFile::remove(markOf(offeredService)), offered);
    }

    QTemporaryDir root;
    // Where the standard folders are, for a bus's process.
    QProcessEnvironment desktop;
};

TEST_F(PrivateBusTest, StartsOnlyTheServicesOfTheTestsOwnFolder)
{
    for (const bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "with a folder of services" : "without one");
        // The daemon takes this process's environment as it starts.
        const QProcessEnvironment before = QProcessEnvironment::systemEnvironment();
        for (const QString &variable : desktop.keys())
            qputenv(variable.toUtf8().constData(), desktop.value(variable).toUtf8());
        PrivateBus bus(offered ? offeredFolder() : QString());
        for (const QString &variable : desktop.keys()) {
            if (before.contains(variable))
                qputenv(variable.toUtf8().constData(), before.value(variable).toUtf8());
            else
                qunsetenv(variable.toUtf8().constData());
        }
        ASSERT_FALSE(bus.address().isEmpty());

        QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("private-bus-test"));
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        expectStartsOnlyTheOffered(
            [&](const QString &service) {
                const QDBusMessage reply = connection.call(
                    QDBusMessage::createMethodCall(service, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
                                                   QStringLiteral("Ping")),
                    QDBus::Block, 60000);
                return Answer{reply.errorName().toStdString(), reply.errorMessage()};
            },
            offered);
        QDBusConnection::disconnectFromBus(QStringLiteral("private-bus-test"));
    }
}

// The scripts that run a test's binary, a benchmark or the demo on a bus of its own.
TEST_F(PrivateBusTest, TheWrappersStartOnlyTheServicesOfTheirOwnFolder)
{
    struct Case {
        const char *name;
        QStringList wrapper;
        bool offered;
        // The standard places whose folders, as this test sets them, reach the wrapper's bus: the
        // ones it can prove unread.
        std::vector<StandardPlace> places;
    };
    const QString withPrivateBus = QStringLiteral(VELQUIST_WITH_PRIVATE_BUS);
    const std::vector<Case> cases{
        {"with-private-bus", {withPrivateBus}, false, standardPlaces},
        {"with-private-bus --services", {withPrivateBus, "--services", offeredFolder()}, true, standardPlaces},
        // It points the runtime folder and the data home at scratch folders of its own (the
        // keyring's) before its bus starts: of the places this test sets, only the data folders
        // reach that bus.
        {"with-secret-service", {QStringLiteral(VELQUIST_WITH_SECRET_SERVICE)}, false, {dataDirs}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectStartsOnlyTheOffered(
            [&](const QString &service) {
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(desktop);
                QProcess run;
                run.setProcessEnvironment(environment);
                run.setProcessChannelMode(QProcess::MergedChannels);
                run.start(c.wrapper.first(), c.wrapper.mid(1)
                                                 + QStringList{"dbus-send", "--session", "--print-reply",
                                                               "--dest=" + service, "/", "org.freedesktop.DBus.Peer.Ping"});
                if (!run.waitForFinished(120000))
                    run.kill();
                const QString output = QString::fromLocal8Bit(run.readAll());
                const QRegularExpressionMatch error =
                    QRegularExpression(QStringLiteral("^Error (\\S+): "), QRegularExpression::MultilineOption).match(output);
                return Answer{error.captured(1).toStdString(), output};
            },
            c.offered, c.places);
    }
}

} // namespace
