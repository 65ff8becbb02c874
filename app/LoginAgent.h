#pragma once

// Ties this instance of the application to the user's per-user launch agent: whether the agent
// started it, leaving the agent's session, and handing a by-hand instance over to the agent.

#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

class AppState;
class ProcessRunner;
class UserDefaults;

class LoginAgent {
public:
    static inline const QString label = QStringLiteral("com.velquist.childmac");
    static inline const QString propertyListPath = QStringLiteral("/Library/LaunchAgents/com.velquist.childmac.plist");
    static inline const QString showWindowRequestKey = QStringLiteral("showWindowAtAgentStart");
    static inline const QString serviceManagerTool = QStringLiteral("/bin/launchctl");
    static inline const QString loginArgument = QStringLiteral("--login");

    struct Environment {
        QStringList arguments; // the process's command line
        uid_t userId;          // the process's real user id
        ProcessRunner &processes;
        UserDefaults &defaults;
        AppState &appState;
        std::function<bool(const QString &path)> fileExists;
        // Ends the process at once with the status; in production it never returns.
        std::function<void(int status)> exitProcess;
    };

    explicit LoginAgent(Environment environment);

    // Over the real process, tools and stores.
    static LoginAgent &shared();

    // One of the arguments is exactly "--login".
    static bool isLoginStart(const QStringList &arguments);
    bool startedAtLogin() const { return m_startedAtLogin; }

    // Runs the service-manager tool and gives its exit status, or -1 when it cannot be started.
    int launchctl(const QStringList &arguments);
    // Boots the agent out of the user's session and ends the process with status 0.
    void stopForThisSession();
    // Loads the installed agent into the session and ends the process, when this instance was
    // opened by hand on an enrolled device and the agent is not loaded yet.
    void handOverIfOpenedByHand();
    // True at most once per stored request: the request is removed when read.
    bool takeShowWindowRequest();

private:
    QString userDomain() const;
    QString agentTarget() const;

    Environment m_env;
    bool m_startedAtLogin;
    bool m_handOverTried = false;
};
