/*
 * Gives the QML screens their texts, states and actions, computed from the application state and
 * the background service. The status getters keep no copies: they pass the current values to
 * ViewTexts when asked, and the notify signals of the state objects and the notice feed are
 * forwarded as the one signal published(). QR codes take another path: generateQRCode() stores the
 * picture in an image provider and returns the URL under which QML fetches it. install() therefore
 * has to run before a screen uses such a URL.
 */
#include "app/ViewSupport.h"

#include "app/QRCodeGenerator.h"
#include "app/ViewTexts.h"
#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"
#include "platform/HostName.h"
#include "platform/Timers.h"
#include "protection/BackgroundService.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaProperty>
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
        // QML may request images from its loader thread while the main thread stores a new one, so
        // the id and the image change together under the lock.
        QMutexLocker lock(&m_lock);
        m_id = id;
        m_image = image;
    }

    QImage requestImage(const QString &id, QSize *size, const QSize &) override
    {
        QMutexLocker lock(&m_lock);
        // An id that has been replaced gets a null image rather than the newer code. The requested
        // size is ignored; the image is returned as stored.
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

ViewSupport::ViewSupport(AppState &appState, BackgroundService &backgroundService, BlockNoticeFeed &feed,
                         QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_backgroundService(backgroundService)
    , m_clock(&Clock::system())
    , m_openURL([](const QUrl &url) { QDesktopServices::openUrl(url); })
    , m_hostName(&HostName::localizedName)
    , m_images(new QRCodeImages)
{
    followPublishedProperties(appState);
    followPublishedProperties(backgroundService);
    followPublishedProperties(feed);
}

ViewSupport::~ViewSupport()
{
    // addImageProvider() passes ownership to the engine, so the provider is deleted here only if
    // it was never installed. After installation m_images may be used only while the engine lives.
    if (!m_installed)
        delete m_images;
}

void ViewSupport::install(QQmlEngine &engine)
{
    engine.addImageProvider(QStringLiteral("qrcode"), m_images);
    m_installed = true;
}

void ViewSupport::followPublishedProperties(QObject &object)
{
    const QMetaObject *meta = object.metaObject();
    // The properties are known only at run time, so the connection is made by signal index.
    // published() takes no arguments and thus fits a notify signal of any signature.
    const int published = metaObject()->indexOfSignal("published()");
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        // Properties that share a notify signal are each connected, so one emission of it can
        // raise published() several times. The direct connection forwards it before the emitter's
        // call returns.
        if (property.hasNotifySignal())
            QMetaObject::connect(&object, property.notifySignalIndex(), this, published, Qt::DirectConnection);
    }
}

bool ViewSupport::isActuallyProtected() const
{
    return ViewTexts::isActuallyProtected(m_appState.isDoHValid(), m_backgroundService.isDNSExtensionEnabled(),
                                          m_backgroundService.isFullyProtected());
}

QString ViewSupport::protectionTitle() const
{
    // Title and subtitle come from the same function with the same inputs, so the two always
    // belong to one headline.
    return ViewTexts::protectionHeadline(isActuallyProtected(), m_appState.isConnectedToServer()).title;
}

QString ViewSupport::protectionSubtitle() const
{
    return ViewTexts::protectionHeadline(isActuallyProtected(), m_appState.isConnectedToServer()).subtitle;
}

QString ViewSupport::dnsStatusValue() const
{
    return ViewTexts::dnsStatusValue(m_appState.isDoHValid(), m_backgroundService.isHelperRunning(),
                                     m_backgroundService.isFullyProtected());
}

QString ViewSupport::systemDNSStatusValue() const
{
    return ViewTexts::systemDNSStatusValue(m_backgroundService.isDNSExtensionEnabled(),
                                           m_backgroundService.isDNSExtensionConfigured());
}

ViewTexts::SetupState ViewSupport::setupState() const
{
    return ViewTexts::setupState(m_appState.isDoHValid(), m_backgroundService.isHelperRunning(),
                                 m_backgroundService.isFullyProtected());
}

QString ViewSupport::upgradeStatusText() const
{
    return ViewTexts::upgradeStatusText(m_appState.upgradeState());
}

QString ViewSupport::upgradeStatusIcon() const
{
    return ViewTexts::upgradeStatusIcon(m_appState.upgradeState());
}

std::optional<QUrl> ViewSupport::testPage() const
{
    // Without a value, checkURL() returns an empty string and openCheckURL() does nothing.
    return ViewTexts::checkURL(m_appState.dohBaseUrl(), m_appState.apiBaseUrl());
}

QString ViewSupport::checkURL() const
{
    const std::optional<QUrl> url = testPage();
    return url ? url->toString() : QString();
}

void ViewSupport::openCheckURL() const
{
    if (const std::optional<QUrl> url = testPage())
        m_openURL(*url);
}

QString ViewSupport::lastCheckinText() const
{
    const std::optional<QDateTime> &time = m_appState.lastCheckinTime();
    // Before the first check-in there is no time, and the text is empty.
    return time ? QStringLiteral("Last check-in: ") + ViewTexts::timeAgoString(*time, m_clock->now()) : QString();
}

QString ViewSupport::shortDeviceID() const
{
    return ViewTexts::shortDeviceID(m_appState.deviceID());
}

QDateTime ViewSupport::now() const
{
    return m_clock->now();
}

bool ViewSupport::isOnScreen(QWindow::Visibility visibility) const
{
    // Maximized and full-screen windows count as on screen; whether another window covers this one
    // is not considered.
    return visibility != QWindow::Hidden && visibility != QWindow::Minimized;
}

QVariantMap ViewSupport::countdown(const QDateTime &expiresAt) const
{
    // Dividing by 1000.0 keeps the fraction: 90500 ms become 90.5 s. After the expiry time the
    // value is negative and is passed on as it is.
    const ViewTexts::Countdown value = ViewTexts::countdown(m_clock->now().msecsTo(expiresAt) / 1000.0);
    return {{QStringLiteral("text"), value.text}, {QStringLiteral("isExpiringSoon"), value.isExpiringSoon}};
}

QString ViewSupport::deviceName() const
{
    const QString name = m_hostName();
    // The fallback means the enrollment payload never carries an empty device name.
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

QString ViewSupport::generateQRCode(const QString &enrollmentCode, const QString &deviceID)
{
    const QString payload = QRCodeGenerator::enrollmentPayload(enrollmentCode, deviceID, deviceName());
    // An empty string reports failure to the caller. The count and the stored image stay
    // untouched, so the previous URL keeps working.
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
    // The scene also calls startServices() for an enrolled device, so this is often not the first
    // call.
    m_backgroundService.startServices(m_appState);
}

void ViewSupport::copyEndpoint() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The previous clipboard content is dropped even if the endpoint is empty.
    clipboard->clear();
    auto *data = new QMimeData;
    data->setText(m_appState.dohEndpoint());
    // The clipboard takes ownership of the data, so it is not deleted here.
    clipboard->setMimeData(data);
}
