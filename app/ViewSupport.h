#pragma once

// What the QML screens show besides the state objects' own fields: the computed texts of ViewTexts
// as typed properties, and the operations the screens call (the QR code image, the pasteboard, the
// protection test page). A screen redraws on every published change of the state it shows, so
// every computed property here notifies whenever AppState, BackgroundService or the notice feed
// publishes anything: time texts such as the last check-in then move on with the rest.

#include "app/ViewTexts.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <functional>

class AppState;
class BackgroundService;
class BlockNoticeFeed;
class Clock;
class QQmlEngine;
class QRCodeImages;

class ViewSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isActuallyProtected READ isActuallyProtected NOTIFY published)
    Q_PROPERTY(QString protectionTitle READ protectionTitle NOTIFY published)
    Q_PROPERTY(QString protectionSubtitle READ protectionSubtitle NOTIFY published)
    Q_PROPERTY(QString dnsStatusValue READ dnsStatusValue NOTIFY published)
    Q_PROPERTY(QString systemDNSStatusValue READ systemDNSStatusValue NOTIFY published)
    Q_PROPERTY(ViewTexts::SetupState setupState READ setupState NOTIFY published)
    Q_PROPERTY(QString upgradeStatusText READ upgradeStatusText NOTIFY published)
    Q_PROPERTY(QString upgradeStatusIcon READ upgradeStatusIcon NOTIFY published)
    // The test page, or the empty text when there is none.
    Q_PROPERTY(QString checkURL READ checkURL NOTIFY published)
    // "Last check-in: " and how long ago; empty while there has been none.
    Q_PROPERTY(QString lastCheckinText READ lastCheckinText NOTIFY published)
    Q_PROPERTY(QString shortDeviceID READ shortDeviceID NOTIFY published)
    // The time of the last publish: a binding that names it is recomputed with every publish.
    Q_PROPERTY(QDateTime now READ now NOTIFY published)
public:
    using URLOpener = std::function<void(const QUrl &)>;
    using HostNameSource = std::function<QString()>;

    // Production collaborators: the wall clock, the desktop's URL handler, the host-name service.
    ViewSupport(AppState &appState, BackgroundService &backgroundService, BlockNoticeFeed &feed,
                QObject *parent = nullptr);
    ~ViewSupport() override;

    // Adds the QR image provider ("image://qrcode/...") to the engine that shows the screens.
    void install(QQmlEngine &engine);

    void setClock(Clock &clock) { m_clock = &clock; }
    void setURLOpener(URLOpener opener) { m_openURL = std::move(opener); }
    void setHostNameSource(HostNameSource source) { m_hostName = std::move(source); }

    bool isActuallyProtected() const;
    QString protectionTitle() const;
    QString protectionSubtitle() const;
    QString dnsStatusValue() const;
    QString systemDNSStatusValue() const;
    ViewTexts::SetupState setupState() const;
    QString upgradeStatusText() const;
    QString upgradeStatusIcon() const;
    QString checkURL() const;
    QString lastCheckinText() const;
    QString shortDeviceID() const;
    QDateTime now() const;

    // Whether a window of this visibility shows its content: not hidden, not minimised. Animations
    // run only then.
    Q_INVOKABLE bool isOnScreen(QWindow::Visibility visibility) const;
    // Computes the test page again and opens it when there is one.
    Q_INVOKABLE void openCheckURL() const;
    // {"text", "isExpiringSoon"} of the countdown to `expiresAt`.
    Q_INVOKABLE QVariantMap countdown(const QDateTime &expiresAt) const;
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

signals:
    void published();

private:
    // Every notify signal of `object` reaches published().
    void followPublishedProperties(QObject &object);
    std::optional<QUrl> testPage() const;

    AppState &m_appState;
    BackgroundService &m_backgroundService;
    Clock *m_clock;
    URLOpener m_openURL;
    HostNameSource m_hostName;
    QRCodeImages *m_images; // owned by the engine once installed
    bool m_installed = false;
    quint64 m_imageCount = 0;
};
