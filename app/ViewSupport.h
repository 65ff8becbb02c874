#pragma once

// What the QML screens call besides the state objects: the computed texts of ViewTexts over the
// clock, the QR code image, the pasteboard and the opening of the protection test page. It holds
// no state the screens show; every answer is computed from its arguments and the current time.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

class AppState;
class BackgroundService;
class Clock;
class QQmlEngine;
class QRCodeImages;

class ViewSupport : public QObject {
    Q_OBJECT
public:
    using URLOpener = std::function<void(const QUrl &)>;
    using HostNameSource = std::function<QString()>;

    // Production collaborators: the wall clock, the desktop's URL handler, the host-name service.
    ViewSupport(AppState &appState, BackgroundService &backgroundService, QObject *parent = nullptr);
    ~ViewSupport() override;

    // Adds the QR image provider ("image://qrcode/...") to the engine that shows the screens.
    void install(QQmlEngine &engine);

    void setClock(Clock &clock) { m_clock = &clock; }
    void setURLOpener(URLOpener opener) { m_openURL = std::move(opener); }
    void setHostNameSource(HostNameSource source) { m_hostName = std::move(source); }

    Q_INVOKABLE bool isActuallyProtected(bool isDoHValid, bool isDNSExtensionEnabled, bool isFullyProtected) const;
    Q_INVOKABLE QString dnsStatusValue(bool isDoHValid, bool isHelperRunning, bool isFullyProtected) const;
    Q_INVOKABLE QString systemDNSStatusValue(bool isDNSExtensionEnabled, bool isDNSExtensionConfigured) const;
    Q_INVOKABLE QString protectionTitle(bool isProtected, bool isConnectedToServer) const;
    Q_INVOKABLE QString protectionSubtitle(bool isProtected, bool isConnectedToServer) const;
    // "A" active, "B" connecting, "C" disconnected, "D" required.
    Q_INVOKABLE QString setupState(bool isDoHValid, bool isHelperRunning, bool isFullyProtected) const;
    Q_INVOKABLE QString upgradeStatusText(const QString &upgradeState) const;
    Q_INVOKABLE QString upgradeStatusIcon(const QString &upgradeState) const;
    Q_INVOKABLE QString timeAgoString(const QDateTime &date) const;
    // The test page, or the empty text when there is none.
    Q_INVOKABLE QString checkURL(const QString &dohBaseUrl, const QString &apiBaseUrl) const;
    // Computes the test page again and opens it when there is one.
    Q_INVOKABLE void openCheckURL(const QString &dohBaseUrl, const QString &apiBaseUrl) const;
    // {"text", "isExpiringSoon"} of the countdown to `expiresAt`.
    Q_INVOKABLE QVariantMap countdown(const QDateTime &expiresAt) const;
    Q_INVOKABLE QString shortDeviceID(const QString &deviceID) const;
    // The machine's localized name, or "Mac" when the system gives none.
    Q_INVOKABLE QString deviceName() const;
    // The QR code of the enrollment payload as an image source, or the empty text when it cannot
    // be made.
    Q_INVOKABLE QString generateQRCode(const QString &enrollmentCode, const QString &deviceID);
    // The home screen came on screen: the heartbeat restarts, the device status is fetched and the
    // background services are started (which only logs when they run).
    Q_INVOKABLE void homeAppeared();
    // Puts the current DNS-over-HTTPS endpoint on the clipboard as plain text.
    Q_INVOKABLE void copyEndpoint() const;

private:
    AppState &m_appState;
    BackgroundService &m_backgroundService;
    Clock *m_clock;
    URLOpener m_openURL;
    HostNameSource m_hostName;
    QRCodeImages *m_images; // owned by the engine once installed
    bool m_installed = false;
    quint64 m_imageCount = 0;
};
