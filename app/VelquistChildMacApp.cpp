#include "app/VelquistChildMacApp.h"

#include "app/LoginAgent.h"
#include "core/AppState.h"
#include "platform/Diagnostics.h"
#include "protection/BackgroundService.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>

namespace {

const QUrl sceneWindowUrl(QStringLiteral("qrc:/Velquist/Main.qml"));

// A closed window is gone, as on the desktop this was made for; reopening makes a new one.
class DestroyOnClose final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            watched->setProperty(AppDelegate::mainWindowCandidateProperty, false);
            watched->deleteLater();
        }
        return false;
    }
};

} // namespace

VelquistChildMacApp::VelquistChildMacApp(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_appDelegate({m_parts.appState, m_parts.backgroundService, m_parts.loginAgent, m_parts.notifications,
                     m_parts.presence, m_parts.notificationCenter, [this] { return createWindow(WindowKind::main); },
                     m_parts.terminate})
{
    QQmlContext *context = m_engine.rootContext();
    context->setContextProperty(QStringLiteral("appState"), &m_parts.appState);
    context->setContextProperty(QStringLiteral("backgroundService"), &m_parts.backgroundService);
    context->setContextProperty(QStringLiteral("scene"), this);
}

VelquistChildMacApp::~VelquistChildMacApp()
{
    for (const QPointer<QQuickWindow> &window : std::as_const(m_windows))
        delete window.data();
}

void VelquistChildMacApp::launch()
{
    m_appDelegate.applicationWillFinishLaunching();
    m_appDelegate.applicationDidFinishLaunching();
    m_sceneWindow = createWindow(WindowKind::scene);
    if (m_sceneWindow)
        m_sceneWindow->show();
}

QQuickWindow *VelquistChildMacApp::createWindow(WindowKind kind)
{
    QQmlComponent component(&m_engine, sceneWindowUrl);
    QObject *object = component.createWithInitialProperties({{QStringLiteral("fixedSize"), kind == WindowKind::main}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        Diagnostics::line(QStringLiteral("Could not create the main window: ") + component.errorString());
        delete object;
        return nullptr;
    }
    m_windows.append(window);
    window->setProperty(AppDelegate::mainWindowCandidateProperty, true);
    window->installEventFilter(new DestroyOnClose(window));
    if (kind == WindowKind::main) {
        if (const QScreen *screen = window->screen())
            window->setPosition(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
        return window;
    }
    // The scene's reactions live as long as its window's content.
    connect(
        window, &QWindow::visibleChanged, this,
        [this, window](bool) {
            contentAppeared();
            enrollmentValueArrived(m_parts.appState.isEnrolled());
            connect(&m_parts.appState, &AppState::isEnrolledChanged, window,
                    [this] { enrollmentValueArrived(m_parts.appState.isEnrolled()); });
        },
        Qt::SingleShotConnection);
    return window;
}

void VelquistChildMacApp::contentAppeared()
{
    m_appDelegate.hideLaunchWindowIfStartedAtLogin();
    if (m_parts.appState.isEnrolled())
        m_parts.backgroundService.startServices(m_parts.appState);
}

void VelquistChildMacApp::enrollmentValueArrived(bool isEnrolled)
{
    if (isEnrolled) {
        m_parts.loginAgent.handOverIfOpenedByHand();
        m_parts.backgroundService.startServices(m_parts.appState);
    } else {
        m_parts.backgroundService.stopServices();
    }
}

QString VelquistChildMacApp::applicationName() const
{
    return QStringLiteral("Velquist Child");
}

QString VelquistChildMacApp::applicationVersion() const
{
    return QCoreApplication::applicationVersion();
}

QString VelquistChildMacApp::credits() const
{
    return QStringLiteral("Parental Control Child Device App\nSecure DNS filtering for families");
}
