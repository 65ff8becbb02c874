// The real VelquistHelper killed with SIGKILL at random moments while it saves its configuration.
#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "helperd/ConfigurationManager.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

using namespace HelperSocketClient;

namespace {

const QString configPath = QStringLiteral("/Library/Velquist/helper-config.json");
const QString tokenPath = QStringLiteral("/Library/Velquist/auth-token");
const QString endpointPrefix = QStringLiteral("https://dns.example/dns-query/");

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Update number n stores an endpoint ending in n, so the file tells which update it holds.
HelperDNSSettings update(int n)
{
    return {{QStringLiteral("192.0.2.1")}, {QStringLiteral("192.0.2.1")}, endpointPrefix + QString::number(n), true, true};
}

// The number of the update the file holds; 0 before the first.
int updateNumberOf(const HelperSettings &settings)
{
    const QString endpoint = settings.dnsSettings.dohEndpoint.value_or(QString());
    return endpoint.startsWith(endpointPrefix) ? endpoint.mid(endpointPrefix.size()).toInt() : 0;
}

// Sends numbered updates with the token, one after the other, until told to stop; remembers the
// highest one the daemon acknowledged.
class UpdateSender {
public:
    explicit UpdateSender(QString token, int firstNumber)
        : m_token(std::move(token)), m_next(firstNumber), m_thread([this] { run(); })
    {
    }
    ~UpdateSender() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int acknowledged() const { return m_acknowledged; }
    int lastSent() const { return m_next - 1; }

private:
    void run()
    {
        while (!m_stop) {
            const int n = m_next++;
            const std::optional<HelperResponse> response = send(updateSettings(update(n), m_token));
            if (response && response->success)
                m_acknowledged = n;
        }
    }

    const QString m_token;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_acknowledged{0};
    std::atomic<int> m_next;
    std::thread m_thread;
};

// Temporary files of the configuration's saves: one exists while a save is under way.
QStringList temporaries()
{
    return QDir(QStringLiteral("/Library/Velquist")).entryList({QStringLiteral("helper-config.json.*")}, QDir::Files);
}

} // namespace

TEST(DaemonCrash, KilledWhileSavingKeepsEveryAcknowledgedUpdateAndTheTokenAndLeavesNothingBehind)
{
    if (!DaemonProcess::insideSimulation())
        GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
    DaemonProcess::resetState();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "random seed " << seed);
    std::mt19937 random(seed);
    // Long enough for some saves to finish.
    std::uniform_int_distribution<int> killAfterMicroseconds(0, 20000);

    QByteArray token;
    int acknowledged = 0;
    int lastSent = 0;
    int killsAmidSaves = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        DaemonProcess daemon;
        ASSERT_TRUE(daemon.start()) << DaemonProcess::logText().toStdString();
        if (round == 0)
            token = fileBytes(tokenPath);
        ASSERT_FALSE(token.isEmpty());
        ASSERT_EQ(fileBytes(tokenPath), token);
        // What a killed save left behind is gone once the daemon has started. The daemon answers
        // before it has written the token file, whose own temporary is there until that ends.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return DaemonProcess::logMessages().count(QStringLiteral("XPC server started with authentication")) == round + 1;
        }, 10000));
        EXPECT_EQ(QDir(QStringLiteral("/Library/Velquist")).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList({QStringLiteral("auth-token"), QStringLiteral("helper-config.json")}));

        UpdateSender sender(QString::fromUtf8(token), lastSent + 1);
        // At least one update of this round is acknowledged before the kill.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sender.acknowledged() > lastSent; }, 10000));
        // A random pause, then the kill as soon as the next save has begun (or after two seconds).
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
        const QStringList stale = temporaries();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (temporaries() == stale && std::chrono::steady_clock::now() < deadline) {
        }
        daemon.stop(SIGKILL);
        sender.stop();
        acknowledged = sender.acknowledged();
        lastSent = sender.lastSent();

        killsAmidSaves += temporaries().size() > stale.size();
        QString error;
        const std::optional<HelperSettings> stored = ConfigurationManager::decode(fileBytes(configPath), &error);
        ASSERT_TRUE(stored) << error.toStdString();
        EXPECT_EQ(stored->authToken, QString::fromUtf8(token));
        // A save may also have finished for an update whose answer the kill cut off.
        EXPECT_GE(updateNumberOf(*stored), acknowledged);
        EXPECT_LE(updateNumberOf(*stored), lastSent);
    }
    RecordProperty("killsThatLeftATemporary", killsAmidSaves);
}
