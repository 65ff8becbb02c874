#pragma once

// What the application's tests share: an application state over temporary stores, a scripted
// service manager, and a process exit that unwinds instead of ending the test.

#include "ProcessSignals.h"
#include "StateEnvironment.h"
#include "app/LoginAgent.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <optional>

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Thrown by the test's process exit, so that nothing after the exit runs.
struct ProcessExit {
    int status;
};

inline const QByteArray enrolledRecord =
    R"({"device_id":"dev-12345678","device_name":"Mac","enrolled_at":"2025-03-01T08:30:00Z"})";

class AppTestEnvironment : public StateEnvironment {
public:
    static constexpr uid_t userId = 501;

    AppTestEnvironment()
    {
        // Answers each service-manager verb with its scripted status; unscripted verbs fail.
        processes.setHandler([this](const QString &, const QStringList &arguments) {
            const auto found = launchctlStatus.find(arguments.value(0));
            if (found == launchctlStatus.end() || !found->second)
                return FakeProcessRunner::notStarted();
            return FakeProcessRunner::output({}, *found->second);
        });
    }

    void storeEnrolledRecord() { defaults.set(AppState::deviceInfoKey, enrolledRecord); }

    std::unique_ptr<LoginAgent> makeAgent(AppState &state, QStringList arguments)
    {
        return std::make_unique<LoginAgent>(LoginAgent::Environment{
            std::move(arguments),
            userId,
            processes,
            defaults,
            state,
            [this](const QString &path) { return path == LoginAgent::propertyListPath && propertyListInstalled; },
            [](int status) { throw ProcessExit{status}; },
        });
    }

    // The service-manager calls made so far, each as its argument list.
    std::vector<QStringList> launchctlCalls() const
    {
        std::vector<QStringList> calls;
        for (const FakeProcessRunner::Call &call : processes.calls()) {
            EXPECT_EQ(call.program, "/bin/launchctl");
            calls.push_back(call.arguments);
        }
        return calls;
    }

    bool propertyListInstalled = true;
    // Exit status per service-manager verb; no value: the tool cannot be started.
    std::map<QString, std::optional<int>> launchctlStatus{{"bootout", 0}, {"print", 113}, {"bootstrap", 0}};
};

// Starts the real program at `path` with its per-user folders in a test's scratch space and its
// stop signals at their default action. A failed start fails the caller's test: call it under
// ASSERT_NO_FATAL_FAILURE.
inline void startProgram(QProcess &process, const QString &path, const QString &runtimeFolder, const QString &configFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtimeFolder);
    environment.insert("XDG_CONFIG_HOME", configFolder);
    environment.insert("HOME", configFolder);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    setStopSignalsAtStart(process);
    process.start(path, {});
    ASSERT_TRUE(process.waitForStarted(5000)) << process.errorString().toStdString();
}
