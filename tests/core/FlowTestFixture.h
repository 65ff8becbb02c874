#pragma once

// What the flow tests of AppState share: a real HTTPS devservice on loopback, the real API client
// trusting its CA, manual time, an in-memory keychain, fakes of the services built after the state
// (recording what the state asks of them) and a capture of the diagnostic lines.

#include "Fakes.h"
#include "core/AppState.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "devservice/DevService.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// The scheduler, notice feed, presence reporter and system DNS settings as the state sees them.
struct RecordingServices : ProtectionScheduler, NoticeFeedControl, NotificationCleaner, ScreenStateSource,
                           SystemDNSSettingsState {
    std::vector<QString> calls;
    ProtectionHint hint;
    QString screenState = QStringLiteral("on");
    bool dnsSettingsEnabled = false;

    void startServices(AppState &) override { calls.push_back("startServices"); }
    void configureSystemDNS() override { calls.push_back("configureSystemDNS"); }
    void syncSettingsWithHelper() override { calls.push_back("syncSettingsWithHelper"); }
    ProtectionHint currentProtectionHint() const override { return hint; }
    void start() override { calls.push_back("feed.start"); }
    void stop() override { calls.push_back("feed.stop"); }
    void pollSoon() override { calls.push_back("feed.pollSoon"); }
    void reset() override { calls.push_back("feed.reset"); }
    void removeAllNotifications() override { calls.push_back("notifications.removeAll"); }
    QString currentScreenState() override { return screenState; }
    bool isEnabled() const override { return dnsSettingsEnabled; }

    long count(const QString &call) const { return std::count(calls.begin(), calls.end(), call); }
};

inline devservice::Reply scriptedReply(int status, const QByteArray &body)
{
    devservice::Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        defaults = std::make_unique<UserDefaults>(dir.filePath("defaults.ini"));
        defaults->set(NetworkService::apiURLKey, server.apiBaseURL());
        makeNetwork();
    }

    // The API client trusting the service's CA; its time-outs scaled for tests that wait them out.
    void makeNetwork(double timeoutScale = 1.0)
    {
        NetworkService::Options options;
        options.extraCaCertificates = QSslCertificate::fromData(server.certificates().caCertPem);
        options.timeoutScale = timeoutScale;
        network = std::make_unique<NetworkService>(*defaults, keychainService, processes, options);
    }

    std::unique_ptr<AppState> makeState()
    {
        AppStateForwards forwards;
        forwards.scheduler = &services;
        forwards.noticeFeed = &services;
        forwards.notifications = &services;
        forwards.presence = screenStateSource;
        forwards.dnsSettings = &services;
        return std::make_unique<AppState>(*network, keychainService, *defaults, timers, clock, forwards);
    }

    // Enrolled with the service and with a stored record that points at the service.
    std::unique_ptr<AppState> makeEnrolledState(const QString &deviceId = QStringLiteral("4D2C61AA-7E0B-4C55-9A1F-0D3E2B8C5F10"),
                                                const std::optional<QString> &upgradeState = std::nullopt)
    {
        server.addEnrolledDevice(deviceId);
        StoredDeviceInfo info;
        info.deviceId = deviceId;
        info.deviceName = QStringLiteral("Test Mac");
        info.enrolledAt = clock.now();
        info.dohEndpoint = server.plainDoHEndpoint();
        info.dohBaseUrl = server.origin();
        info.apiBaseUrl = server.apiBaseURL();
        info.upgradeState = upgradeState;
        defaults->set(AppState::deviceInfoKey, info.toJson());
        auto state = makeState();
        diagnostics.clear();
        return state;
    }

    // Requests the service has seen on one path (with the "/api/v1" prefix for API routes).
    std::vector<devservice::RecordedRequest> requestsTo(const QByteArray &path) const
    {
        std::vector<devservice::RecordedRequest> found;
        for (const auto &request : server.requests()) {
            if (request.path == path)
                found.push_back(request);
        }
        return found;
    }

    // Checks in and waits for the reply to be applied; the capture then holds this check-in's lines.
    void checkIn(AppState &state)
    {
        diagnostics.clear();
        state.performCheckin();
        ASSERT_TRUE(waitFor([&] {
            return diagnostics.anyContains("[AppState] Checkin successful at ") ||
                   diagnostics.anyContains("[AppState] Checkin failed: ");
        }));
    }

    bool waitFor(const std::function<bool()> &condition, int ms = 10000) { return QTest::qWaitFor(condition, ms); }

    // Lets replies already on their way arrive, for tests that show nothing more happens.
    static void settle(int ms = 300) { QTest::qWait(ms); }

    QTemporaryDir dir;
    devservice::DevService server;
    std::unique_ptr<UserDefaults> defaults;
    FakeKeychain keychain;
    KeychainService keychainService{keychain};
    FakeProcessRunner processes;
    std::unique_ptr<NetworkService> network;
    ManualClock clock;
    ManualTimerFactory timers{&clock};
    RecordingServices services;
    // Where the check-in's screen state comes from; a test may put the real presence reporter here.
    ScreenStateSource *screenStateSource = &services;
    DiagnosticsCapture diagnostics;
};
