#include "app/ViewSupport.h"

#include "app/QRCodeGenerator.h"
#include "app/ViewTexts.h"
#include "core/AppState.h"
#include "platform/HostName.h"
#include "platform/Timers.h"
#include "protection/BackgroundService.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickImageProvider>

// The QR code images the enrollment screen shows; only the newest is kept.
class QRCodeImages final : public QQuickImageProvider {
public:
    QRCodeImages() : QQuickImageProvider(QQuickImageProvider::Image) {}

    void put(const QString &id, const QImage &image)
    {
        QMutexLocker lock(&m_lock);
        m_id = id;
        m_image = image;
    }

    QImage requestImage(const QString &id, QSize *size, const QSize &) override
    {
        QMutexLocker lock(&m_lock);
        const QImage image = id == m_id ? m_image : QImage();
        if (size)
            *size = image.size();
        return image;
    }

private:
    QMutex m_lock;
    QString m_id;
    QImage m_image;
};

ViewSupport::ViewSupport(AppState &appState, BackgroundService &backgroundService, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_backgroundService(backgroundService)
    , m_clock(&Clock::system())
    , m_openURL([](const QUrl &url) { QDesktopServices::openUrl(url); })
    , m_hostName(&HostName::localizedName)
    , m_images(new QRCodeImages)
{
}

ViewSupport::~ViewSupport()
{
    if (!m_installed)
        delete m_images;
}

void ViewSupport::install(QQmlEngine &engine)
{
    engine.addImageProvider(QStringLiteral("qrcode"), m_images);
    m_installed = true;
}

bool ViewSupport::isActuallyProtected(bool isDoHValid, bool isDNSExtensionEnabled, bool isFullyProtected) const
{
    return ViewTexts::isActuallyProtected(isDoHValid, isDNSExtensionEnabled, isFullyProtected);
}

QString ViewSupport::dnsStatusValue(bool isDoHValid, bool isHelperRunning, bool isFullyProtected) const
{
    return ViewTexts::dnsStatusValue(isDoHValid, isHelperRunning, isFullyProtected);
}

QString ViewSupport::systemDNSStatusValue(bool isDNSExtensionEnabled, bool isDNSExtensionConfigured) const
{
    return ViewTexts::systemDNSStatusValue(isDNSExtensionEnabled, isDNSExtensionConfigured);
}

QString ViewSupport::protectionTitle(bool isProtected, bool isConnectedToServer) const
{
    return ViewTexts::protectionHeadline(isProtected, isConnectedToServer).title;
}

QString ViewSupport::protectionSubtitle(bool isProtected, bool isConnectedToServer) const
{
    return ViewTexts::protectionHeadline(isProtected, isConnectedToServer).subtitle;
}

QString ViewSupport::setupState(bool isDoHValid, bool isHelperRunning, bool isFullyProtected) const
{
    switch (ViewTexts::setupState(isDoHValid, isHelperRunning, isFullyProtected)) {
    case ViewTexts::SetupState::active:
        return QStringLiteral("A");
    case ViewTexts::SetupState::connecting:
        return QStringLiteral("B");
    case ViewTexts::SetupState::disconnected:
        return QStringLiteral("C");
    case ViewTexts::SetupState::required:
        break;
    }
    return QStringLiteral("D");
}

QString ViewSupport::upgradeStatusText(const QString &upgradeState) const
{
    return ViewTexts::upgradeStatusText(upgradeState);
}

QString ViewSupport::upgradeStatusIcon(const QString &upgradeState) const
{
    return ViewTexts::upgradeStatusIcon(upgradeState);
}

QString ViewSupport::timeAgoString(const QDateTime &date) const
{
    return ViewTexts::timeAgoString(date, m_clock->now());
}

QString ViewSupport::checkURL(const QString &dohBaseUrl, const QString &apiBaseUrl) const
{
    const std::optional<QUrl> url = ViewTexts::checkURL(dohBaseUrl, apiBaseUrl);
    return url ? url->toString() : QString();
}

void ViewSupport::openCheckURL(const QString &dohBaseUrl, const QString &apiBaseUrl) const
{
    if (const std::optional<QUrl> url = ViewTexts::checkURL(dohBaseUrl, apiBaseUrl))
        m_openURL(*url);
}

QVariantMap ViewSupport::countdown(const QDateTime &expiresAt) const
{
    const ViewTexts::Countdown value = ViewTexts::countdown(m_clock->now().msecsTo(expiresAt) / 1000.0);
    return {{QStringLiteral("text"), value.text}, {QStringLiteral("isExpiringSoon"), value.isExpiringSoon}};
}

QString ViewSupport::shortDeviceID(const QString &deviceID) const
{
    return ViewTexts::shortDeviceID(deviceID);
}

QString ViewSupport::deviceName() const
{
    const QString name = m_hostName();
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

QString ViewSupport::generateQRCode(const QString &enrollmentCode, const QString &deviceID)
{
    const QString payload = QRCodeGenerator::enrollmentPayload(enrollmentCode, deviceID, deviceName());
    if (payload.isEmpty())
        return {};
    const QImage image = QRCodeGenerator::generateQRCode(payload, QSize(200, 200));
    if (image.isNull())
        return {};
    const QString id = QString::number(++m_imageCount);
    m_images->put(id, image);
    return QStringLiteral("image://qrcode/") + id;
}

void ViewSupport::homeAppeared()
{
    m_appState.startHeartbeat();
    m_appState.refreshDeviceStatus();
    m_backgroundService.startServices(m_appState);
}

void ViewSupport::copyEndpoint() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto *data = new QMimeData;
    data->setText(m_appState.dohEndpoint());
    clipboard->setMimeData(data);
}
