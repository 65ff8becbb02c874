#pragma once

// The screens as the application shows them: the real scene, AppState and BackgroundService over
// the test environment's stand-ins, with ways to set the published state, find items by name,
// press buttons and save pictures (SceneScreen).

#include "SceneScreen.h"
#include "SceneTestSupport.h"

#include <QTest>

struct AppStateTestAccess {
    static void save(AppState &state, const StoredDeviceInfo &info) { state.saveDeviceInfo(info); }
    static void setIsLoading(AppState &s, bool v) { s.setIsLoading(v); }
    static void setIsPollingEnrollment(AppState &s, bool v) { s.setIsPollingEnrollment(v); }
    static void setIsConnectedToServer(AppState &s, bool v) { s.setIsConnectedToServer(v); }
    static void setIsDoHValid(AppState &s, bool v) { s.setIsDoHValid(v); }
    static void setDohEndpoint(AppState &s, const QString &v) { s.setDohEndpoint(v); }
    static void setDohBaseUrl(AppState &s, const QString &v) { s.setDohBaseUrl(v); }
    static void setApiBaseUrl(AppState &s, const QString &v) { s.setApiBaseUrl(v); }
    static void setLastCheckinTime(AppState &s, const std::optional<QDateTime> &v) { s.setLastCheckinTime(v); }
    static void setUpgradeState(AppState &s, const QString &v) { s.setUpgradeState(v); }
    static void setDohConfigWarning(AppState &s, const QString &v) { s.setDohConfigWarning(v); }
    static void setDeviceID(AppState &s, const QString &v) { s.setDeviceID(v); }
};

struct BackgroundServiceTestAccess {
    // The daemon's status as a status poll would leave it, and the system DNS setting.
    static void setHelper(BackgroundService &s, bool running, bool protecting)
    {
        s.setIsHelperRunning(running);
        s.setIsHelperProtectionEnabled(protecting);
        s.setHelperDNSEnforcementActive(protecting);
    }
    static void setSystemDNS(BackgroundService &s, bool configured, bool enabled)
    {
        s.setIsDNSExtensionConfigured(configured);
        s.setIsDNSExtensionEnabled(enabled);
    }
};

class ViewsFixture : public ::testing::Test, protected SceneEnvironment, protected SceneScreen {
protected:
    VelquistChildMacApp &sceneApp() const override { return *scene; }

    void SetUp() override
    {
        propertyListInstalled = false; // no launch agent: the instance runs on
        // Requests go to a closed port on this machine and fail at once.
        defaults.set(QStringLiteral("com.velquist.apiBaseURL"), QStringLiteral("https://127.0.0.1:9/api/v1"));
    }

    void launch()
    {
        buildScene({"VelquistChildMac"});
        ViewSupport &views = scene->viewSupport();
        views.setClock(clock);
        views.setURLOpener([this](const QUrl &url) { openedURLs.append(url); });
        views.setHostNameSource([this] { return hostName; });
        scene->launch();
        settle();
    }

    void enroll(const QString &deviceID = QStringLiteral("dev-12345678-abcd"))
    {
        // As the enrollment completes: the device id came with the code, before the record.
        AppStateTestAccess::setDeviceID(*state, deviceID);
        AppStateTestAccess::save(*state, StoredDeviceInfo{deviceID, "Mac", clock.now(), std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt});
        settle();
    }

    QList<QUrl> openedURLs;
    QString hostName = QStringLiteral("Robin's Mac");
};
