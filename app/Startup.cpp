#include "app/Startup.h"

#include "app/VelquistChildMacApp.h"
#include "platform/Appearance.h"
#include "platform/DesktopPresence.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "protection/PresenceReporter.h"

#include <utility>

Startup::Startup(Dependencies dependencies, QObject *parent) : QObject(parent), m_dependencies(std::move(dependencies))
{
    // Powering off is announced while the login manager waits for this process, so the report
    // goes out before it is killed. The presence reporter follows the desktop once the launch has
    // started the services: a power-off announced before then is noted for its report here.
    connect(&m_dependencies.desktop, &DesktopPresence::poweringOff, this, &Startup::quit);
    m_dependencies.workspace.addObserver(PresenceNotifications::willPowerOff, this,
                                         [&presence = m_dependencies.presence] { presence.onPowerOff(); });
    m_dependencies.scene.appDelegate().observeReopenRequests(m_dependencies.singleInstance);
}

void Startup::launchWhenAnswered(QDeadlineTimer deadline)
{
    // From the loop, so that whatever comes during the wait (a stop, a power-off, another copy's
    // reopen) is acted on before the launch can run.
    m_dependencies.appearance.whenAnswered(deadline, this, [this](bool) {
        if (m_stopping || std::exchange(m_launched, true))
            return;
        m_dependencies.workspace.removeObserver(this);
        m_dependencies.scene.launch();
    });
}

void Startup::stopRequested()
{
    if (std::exchange(m_stopping, true))
        return;
    // Logging out reaches the program this way: the desktop reads the session's state, and a
    // session that is ending is reported as the power-off. A stop right after login may come
    // before the login manager has named the session; the desktop then waits for it.
    m_dependencies.desktop.stopRequested(this, [this] { quit(); });
}

void Startup::quit()
{
    m_stopping = true;
    if (std::exchange(m_quitting, true))
        return;
    m_dependencies.quit();
}
