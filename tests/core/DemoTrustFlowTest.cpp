// The demo's CA reaches both sessions through the process's default TLS trust, so this binary
// holds only these tests.

#include "FlowTestFixture.h"

#include "core/DemoTrust.h"
#include "core/DoHProbe.h"
#include "platform/MainQueue.h"

#include <QFile>

namespace {

class DemoTrustFlow : public FlowTest {
protected:
    // An API client with no trust of its own, only the process's default.
    std::unique_ptr<NetworkService> plainClient()
    {
        return std::make_unique<NetworkService>(*defaults, keychainService, processes);
    }

    // Turns the callback into a return value. The callback writes to a local variable by
    // reference, so the function has to wait for it; on a time-out the expectation fails and no
    // value is returned.
    std::optional<Result<DeviceStatus>> fetchStatus(NetworkService &client)
    {
        std::optional<Result<DeviceStatus>> outcome;
        client.getDeviceStatus(QStringLiteral("any"), [&](const Result<DeviceStatus> &result) { outcome = result; });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome;
    }

    bool probe(ProbeSession &session)
    {
        std::optional<bool> verdict;
        DoHProbe::probe(server.plainDoHEndpoint(), std::nullopt, 8.0, session, [&](bool ok) {
            // The probe can complete on another thread. Passing the verdict through the main queue
            // keeps reads and writes of it on the waiting thread.
            MainQueue::async([&verdict, ok] { verdict = ok; });
        });
        EXPECT_TRUE(waitFor([&] { return verdict.has_value(); }));
        return verdict.value_or(false);
    }
};

TEST_F(DemoTrustFlow, TheNamedCAIsTrustedByTheClientAndTheProbeAndBadFilesAreReported)
{
    server.addEnrolledDevice(QStringLiteral("dev-1"));
    // Trust is added for the whole process, so the refusal has to be shown before any CA is
    // applied. Otherwise the success at the end would prove nothing.
    EXPECT_EQ(DemoTrust::apply(*defaults), 0);
    auto before = plainClient();
    const auto refused = fetchStatus(*before);
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_TRUE(refused->error().transportError());

    // A missing file and one without a certificate are treated alike: nothing is added and the
    // path is reported.
    for (const QString &bad : {dir.filePath("missing.pem"), dir.filePath("garbage.pem")}) {
        QFile garbage(dir.filePath("garbage.pem"));
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a certificate");
        garbage.close();
        defaults->set(QString::fromLatin1(DemoTrust::key), bad);
        diagnostics.clear();
        EXPECT_EQ(DemoTrust::apply(*defaults), 0);
        EXPECT_TRUE(diagnostics.contains("[AppState] No CA certificate could be read from " + bad));
    }

    QFile ca(dir.filePath("demo-ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(server.certificates().caCertPem);
    ca.close();
    defaults->set(QString::fromLatin1(DemoTrust::key), ca.fileName());
    EXPECT_EQ(DemoTrust::apply(*defaults), 1);

    auto after = plainClient();
    const auto accepted = fetchStatus(*after);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->ok()) << accepted->error().fullDescription().toStdString();
    // Given no CA of its own, so a passing probe must rely on the process's default trust.
    ProbeSession session;
    EXPECT_TRUE(probe(session));
}

} // namespace
