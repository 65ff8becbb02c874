/*
 * Tells whether the launch agent started this process and moves a by-hand instance over to the
 * agent through launchctl. The two processes share no memory: the request to show the window
 * passes through the user defaults, written before the agent is loaded and removed by the instance
 * that reads it.
 */
#include "app/LoginAgent.h"

#include "core/AppState.h"
#include "platform/Diagnostics.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace {
void logFailure(const UserDefaults::Write &write)
{
    if (!write.ok())
        Diagnostics::line(QStringLiteral("[LoginAgent] ") + write.failureText());
}
} // namespace

LoginAgent::LoginAgent(Environment environment)
    : m_env(std::move(environment))
    , m_startedAtLogin(isLoginStart(m_env.arguments))
{
}

// Matches a whole argument, so "--login=1" does not count.
bool LoginAgent::isLoginStart(const QStringList &arguments)
{
    return arguments.contains(loginArgument);
}

LoginAgent &LoginAgent::shared()
{
    // Built on the first call, which must come after the application object exists, as its
    // arguments are read here.
    static LoginAgent agent({
        QCoreApplication::arguments(),
        ::getuid(),
        ProcessRunner::system(),
        UserDefaults::standard(),
        AppState::shared(),
        [](const QString &path) { return QFileInfo::exists(path); },
        [](int status) {
            // No termination steps run; the user defaults are already on disk.
            std::fflush(stdout);
            ::_exit(status);
        },
    });
    return agent;
}

QString LoginAgent::userDomain() const
{
    return QStringLiteral("gui/") + QString::number(m_env.userId);
}

QString LoginAgent::agentTarget() const
{
    // User id 501 gives "gui/501/com.velquist.childmac".
    return userDomain() + QLatin1Char('/') + label;
}

int LoginAgent::launchctl(const QStringList &arguments)
{
    const ProcessResult result = m_env.processes.run(serviceManagerTool, arguments);
    return result.started ? result.exitStatus : -1;
}

void LoginAgent::stopForThisSession()
{
    launchctl({QStringLiteral("bootout"), agentTarget()});
    m_env.exitProcess(0);
}

void LoginAgent::handOverIfOpenedByHand()
{
    if (m_startedAtLogin || m_handOverTried)
        return;
    if (!m_env.appState.isEnrolled())
        return;
    if (!m_env.fileExists(propertyListPath))
        return;
    // Already loaded in this session: nothing to hand over, but ask again next time.
    if (launchctl({QStringLiteral("print"), agentTarget()}) == 0)
        return;
    // Set before the attempt, so a failed load is not tried again by this process.
    m_handOverTried = true;
    // The agent's instance is another process; it reads the request at its launch.
    logFailure(m_env.defaults.set(showWindowRequestKey, true));
    if (launchctl({QStringLiteral("bootstrap"), userDomain(), propertyListPath}) == 0) {
        m_env.exitProcess(0);
        return;
    }
    // The load failed and this instance stays; a request left behind would make a later login
    // start show its window.
    logFailure(m_env.defaults.remove(showWindowRequestKey));
}

bool LoginAgent::takeShowWindowRequest()
{
    const bool requested = m_env.defaults.boolValue(showWindowRequestKey);
    if (requested)
        logFailure(m_env.defaults.remove(showWindowRequestKey));
    return requested;
}
