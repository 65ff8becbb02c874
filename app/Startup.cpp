#include "app/Startup.h"

#include "app/VelquistChildMacApp.h"
#include "platform/Appearance.h"
#include "platform/DesktopPresence.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "protection/PresenceReporter.h"

#include <utility>

Startup::Startup(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
    // Powering off is announced while the login manager waits for this process, so the report
    // goes out before it is killed. The presence reporter follows the desktop once the launch has
    // started the services: a power-off announced before then is noted for its report here.
    connect(&m_parts.desktop, &DesktopPresence::poweringOff, this, [this] { stop(); });
    m_parts.workspace.addObserver(PresenceNotifications::willPowerOff, this,
                                  [&presence = m_parts.presence] { presence.onPowerOff(); });
    m_parts.scene.appDelegate().observeReopenRequests(m_parts.singleInstance);
}

void Startup::launchWhenAnswered(QDeadlineTimer deadline)
{
    // From the loop, so that nothing that comes during the wait is lost: quitting does nothing
    // before the loop runs.
    m_parts.appearance.whenAnswered(deadline, this, [this](bool) {
        if (m_stopping || std::exchange(m_launched, true))
            return;
        m_parts.workspace.removeObserver(this);
        m_parts.scene.launch();
    });
}

void Startup::stopRequested()
{
    if (m_stopping)
        return;
    // Logging out reaches the program this way: the desktop reads the session's state, and a
    // session that is ending is reported as the power-off.
    m_parts.desktop.stopRequested();
    stop();
}

void Startup::stop()
{
    if (std::exchange(m_stopping, true))
        return;
    m_parts.quit();
}
