#pragma once

// The screens as the application shows them: the real scene, AppState and BackgroundService over
// the test environment's stand-ins, with ways to set the published state, find items by name,
// press buttons and save pictures.

#include "SceneTestSupport.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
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

class ViewsFixture : public ::testing::Test, protected SceneEnvironment {
protected:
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
        AppStateTestAccess::save(*state, StoredDeviceInfo{deviceID, "Mac", clock.now(), std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt});
        AppStateTestAccess::setDeviceID(*state, deviceID);
        settle();
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    QQuickWindow *window() const { return scene->sceneWindow(); }

    // The shown item (or popup) of this name in the window; null when there is none.
    QObject *find(const QString &name) const
    {
        const QList<QObject *> objects = window()->findChildren<QObject *>(name);
        for (QObject *object : objects) {
            auto *item = qobject_cast<QQuickItem *>(object);
            if (item ? item->isVisible() : object->property("visible").toBool())
                return object;
        }
        return nullptr;
    }

    QQuickItem *item(const QString &name) const { return qobject_cast<QQuickItem *>(find(name)); }

    static QString text(const QObject *item) { return item ? item->property("text").toString() : QStringLiteral("<none>"); }
    QString text(const QString &name) const { return text(find(name)); }

    // Presses a button as a click would: its clicked signal.
    void press(const QString &name)
    {
        QQuickItem *button = item(name);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
        settle();
    }

    void scrollToTop(const QString &name) const
    {
        if (QQuickItem *scroll = item(name))
            scroll->property("contentItem").value<QQuickItem *>()->setProperty("contentY", 0);
        settle();
    }

    // Scrolls the scroll view of this name to its end, so that a picture shows the rest.
    void scrollToEnd(const QString &name) const
    {
        QQuickItem *scroll = item(name);
        ASSERT_TRUE(scroll) << name.toStdString();
        auto *flickable = scroll->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(flickable);
        settle();
        window()->grabWindow(); // lays out what changed, so the content height is current
        flickable->setProperty("contentY", qMax(0.0, flickable->property("contentHeight").toReal() - flickable->height()));
        settle();
    }

    // Where pictures go: the build's folder, or the demo's gallery when it names one.
    static QString screenshotPath(const QString &name)
    {
        QString folder = qEnvironmentVariable("VELQUIST_SCREENSHOT_DIR");
        if (folder.isEmpty())
            folder = QStringLiteral(VELQUIST_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        return folder + QStringLiteral("/") + name + QStringLiteral(".png");
    }

    void saveScreenshot(const QString &name) const
    {
        settle();
        const QImage picture = window()->grabWindow();
        EXPECT_FALSE(picture.isNull());
        picture.save(screenshotPath(name));
    }

    QList<QUrl> openedURLs;
    QString hostName = QStringLiteral("Robin's Mac");
};
