/*
 * Checks how a copy of the application opened by hand hands over to its launchd agent, and how the
 * agent stops itself. The environment records each launchctl call and answers with statuses set by
 * the test, and ending the process shows up as a thrown ProcessExit. A hand-over asks with `print`
 * whether the agent is loaded, leaves a request in the defaults to show the window, and calls
 * `bootstrap`. The agent's instance later takes that request from the same defaults.
 */
#include "AppTestSupport.h"

#include <gtest/gtest.h>

namespace {

const QString agentTarget = QStringLiteral("gui/501/com.velquist.childmac");
// `print` finds out whether the agent is loaded; `bootstrap` loads it from its property list into
// the user's GUI domain.
const QStringList printCall = {"print", agentTarget};
const QStringList bootstrapCall = {"bootstrap", "gui/501", "/Library/LaunchAgents/com.velquist.childmac.plist"};

class LoginAgentTest : public ::testing::Test, protected AppTestEnvironment {
protected:
    // Runs the hand-over; gives the exit status when it ended the process.
    std::optional<int> handOver(LoginAgent &agent)
    {
        // An empty result means that the call returned and this process carries on by itself.
        try {
            agent.handOverIfOpenedByHand();
        } catch (const ProcessExit &exit) {
            return exit.status;
        }
        return std::nullopt;
    }
};

TEST_F(LoginAgentTest, LoginCountsOnlyAsAWholeArgument)
{
    auto state = makeState();
    // The switch is found at any position after the program name, but only in this exact spelling.
    const std::vector<std::pair<QStringList, bool>> cases = {
        {{"VelquistChildMac"}, false},
        {{"VelquistChildMac", "--login"}, true},
        {{"VelquistChildMac", "-psn_0_1", "--login"}, true},
        {{"VelquistChildMac", "--login=yes"}, false},
        {{"VelquistChildMac", "--loginx"}, false},
        {{"VelquistChildMac", "--LOGIN"}, false},
    };
    for (const auto &[arguments, expected] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_EQ(makeAgent(*state, arguments)->startedAtLogin(), expected);
    }
}

TEST_F(LoginAgentTest, StopForThisSessionExitsZeroAfterOneBootoutWhateverItGives)
{
    // Success, a failing status, and a launchctl that could not be started at all.
    for (const std::optional<int> bootout : {std::optional(0), std::optional(5), std::optional<int>()}) {
        // A new environment for each pass, so the list of calls starts empty and must hold just
        // the one bootout.
        AppTestEnvironment fresh;
        fresh.launchctlStatus["bootout"] = bootout;
        auto state = fresh.makeState();
        auto agent = fresh.makeAgent(*state, {"app", "--login"});
        try {
            agent->stopForThisSession();
            // Reached only when stopForThisSession() returns, which it must not do whatever
            // launchctl answered.
            ADD_FAILURE() << "the process did not end";
        } catch (const ProcessExit &exit) {
            EXPECT_EQ(exit.status, 0);
        }
        EXPECT_EQ(fresh.launchctlCalls(), (std::vector<QStringList>{{"bootout", agentTarget}}));
    }
}

TEST_F(LoginAgentTest, SuccessfulHandOverLeavesTheShowWindowRequestAndExitsZero)
{
    storeEnrolledRecord();
    auto state = makeState();
    auto agent = makeAgent(*state, {"app"});

    EXPECT_EQ(handOver(*agent), 0);
    EXPECT_EQ(launchctlCalls(), (std::vector<QStringList>{printCall, bootstrapCall}));
    EXPECT_TRUE(defaults.boolValue(LoginAgent::showWindowRequestKey));
    // The agent's instance (a new process over the same defaults) takes the request once.
    UserDefaults reread(defaults.filePath());
    EXPECT_TRUE(reread.boolValue("showWindowAtAgentStart"));
}

TEST_F(LoginAgentTest, FailedBootstrapWithdrawsTheRequestAndNeverTriesAgain)
{
    for (const std::optional<int> bootstrap : {std::optional(37), std::optional<int>()}) {
        AppTestEnvironment fresh;
        fresh.launchctlStatus["bootstrap"] = bootstrap;
        fresh.launchctlStatus["print"] = std::nullopt; // a tool that cannot start counts as "not loaded"
        fresh.storeEnrolledRecord();
        auto state = fresh.makeState();
        auto agent = fresh.makeAgent(*state, {"app"});

        EXPECT_EQ(handOver(*agent), std::nullopt);
        // A request left behind after a failure would open a window at some later agent start.
        EXPECT_FALSE(fresh.defaults.contains(LoginAgent::showWindowRequestKey));
        // The second attempt adds no call to the list below, not even a `print`.
        EXPECT_EQ(handOver(*agent), std::nullopt);
        EXPECT_EQ(fresh.launchctlCalls(), (std::vector<QStringList>{printCall, bootstrapCall}));
    }
}

TEST_F(LoginAgentTest, LoadedAgentMeansNoHandOverButTheNextCallAsksAgain)
{
    // Status 0 from `print` means loaded. Unlike a failed bootstrap this is not remembered, so
    // each hand-over asks again.
    launchctlStatus["print"] = 0;
    storeEnrolledRecord();
    auto state = makeState();
    auto agent = makeAgent(*state, {"app"});

    EXPECT_EQ(handOver(*agent), std::nullopt);
    EXPECT_EQ(handOver(*agent), std::nullopt);
    EXPECT_EQ(launchctlCalls(), (std::vector<QStringList>{printCall, printCall}));
    EXPECT_FALSE(defaults.contains(LoginAgent::showWindowRequestKey));
}

TEST_F(LoginAgentTest, NoHandOverForAgentStartsUnenrolledDevicesOrAMissingPropertyList)
{
    storeEnrolledRecord();
    auto enrolled = makeState();
    EXPECT_EQ(handOver(*makeAgent(*enrolled, {"app", "--login"})), std::nullopt);
    propertyListInstalled = false;
    EXPECT_EQ(handOver(*makeAgent(*enrolled, {"app"})), std::nullopt);
    // Put back so that the missing enrollment is the only reason left in the last case.
    propertyListInstalled = true;
    defaults.remove(AppState::deviceInfoKey);
    // A new state, because `enrolled` was made while the record was still there.
    auto notEnrolled = makeState();
    EXPECT_EQ(handOver(*makeAgent(*notEnrolled, {"app"})), std::nullopt);

    EXPECT_TRUE(launchctlCalls().empty());
    EXPECT_FALSE(defaults.contains(LoginAgent::showWindowRequestKey));
}

TEST_F(LoginAgentTest, ShowWindowRequestIsTakenAtMostOnce)
{
    auto state = makeState();
    auto agent = makeAgent(*state, {"app", "--login"});
    EXPECT_FALSE(agent->takeShowWindowRequest());
    // Taking the request removes the key itself rather than setting it to false.
    defaults.set(LoginAgent::showWindowRequestKey, true);
    EXPECT_TRUE(agent->takeShowWindowRequest());
    EXPECT_FALSE(defaults.contains(LoginAgent::showWindowRequestKey));
    EXPECT_FALSE(agent->takeShowWindowRequest());
}

} // namespace
