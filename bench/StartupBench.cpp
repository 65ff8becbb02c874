// The first window's wait on the desktop's appearance: the real program started by hand on a
// screen of its own, beside a settings portal that owns its name and never answers, alternating
// with no portal at all (the yardstick: a missing portal answers at once). Prints each round's
// times to the launch line and to the window on the screen, their medians, the difference and the
// ratio; then, beside the silent portal, how a SIGTERM sent as soon as the program has taken it
// over (at its first line, held until it watches for stops) ends it: exit status and time. Runs on a private session bus in the
// simulation:
//   cmake --build <dir> --target run_bench_startup     (rounds: BENCH_ROUNDS, default 8)

#include "CaughtSignals.h"
#include "FakeSettingsPortal.h"
#include "VirtualScreen.h"
#include "core/AppState.h"
#include "core/NetworkService.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

struct Round {
    qint64 launchedMs = -1;
    qint64 shownMs = -1;
};

// The program's folders and surroundings for one start.
struct Start {
    QTemporaryDir runtime, config;
    QProcess program;
};

// Starts the program, enrolled, on `screen`; false when it did not start.
bool begin(Start &start, const VirtualScreen &screen)
{
    QTemporaryDir &runtime = start.runtime;
    QTemporaryDir &config = start.config;
    UserDefaults defaults(config.filePath("velquist/com.velquist.childmac.ini"));
    // Enrolled, with a service that refuses at once: nothing leaves the machine.
    defaults.set(AppState::deviceInfoKey, QByteArray(R"({"device_id":"dev-12345678","device_name":"Mac",)"
                                                     R"("enrolled_at":"2025-03-01T08:30:00Z"})"));
    defaults.set(NetworkService::apiURLKey, QStringLiteral("https://127.0.0.1:9"));
    QProcessEnvironment env;
    // Our bus serves as the system bus too: no login manager on it.
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus);
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("HOME", config.path());
    env.insert("PATH", "/usr/bin:/bin");
    env.insert(screen.environment());

    start.program.setProcessEnvironment(env);
    start.program.setProcessChannelMode(QProcess::MergedChannels);
    start.program.start(QStringLiteral(VELQUIST_CHILD_MAC_PATH), {});
    return start.program.waitForStarted(10000);
}

// One start of the program, ended once its window is on the screen.
Round startOnce(const VirtualScreen &screen)
{
    Start start;
    QProcess &program = start.program;
    QByteArray output;
    Round round;
    QElapsedTimer clock;
    clock.start();
    if (begin(start, screen)) {
        // A window that does not come shows as a time of -1.
        [[maybe_unused]] const bool came = QTest::qWaitFor(
            [&] {
                output += program.readAll();
                if (round.launchedMs < 0 && output.contains("Velquist Child launched"))
                    round.launchedMs = clock.elapsed();
                if (round.launchedMs >= 0 && !screen.shownWindow({"--pid", QString::number(program.processId())}).isEmpty())
                    round.shownMs = clock.elapsed();
                return round.shownMs >= 0;
            },
            20000);
    }
    program.kill();
    program.waitForFinished(10000);
    return round;
}

struct Stop {
    qint64 endedAfterMs = -1; // -1: still running 20 s after the signal
    int status = -1;
    bool launched = false; // the launch came before the stop: the wait was not tried
};

// A SIGTERM as soon as the program has taken it over, while it is still being made.
Stop stopAsSoonAsCaught(const VirtualScreen &screen)
{
    Start start;
    Stop stop;
    if (!begin(start, screen))
        return stop;
    QProcess &program = start.program;
    if (!QTest::qWaitFor([&] { return catchesSignal(program.processId(), SIGTERM); }, 10000))
        return stop;
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(program.processId()), SIGTERM);
    if (program.waitForFinished(20000)) {
        stop.endedAfterMs = clock.elapsed();
        stop.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }
    stop.launched = program.readAll().contains("Velquist Child launched");
    program.kill();
    program.waitForFinished(10000);
    return stop;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (bus.isEmpty()) {
        std::fprintf(stderr, "bench_startup: needs a private session bus (run it under tests/support/with-private-bus)\n");
        return 2;
    }
    const VirtualScreen screen;
    if (screen.display().isEmpty()) {
        std::fprintf(stderr, "bench_startup: the screen did not start: %s\n", qPrintable(screen.error()));
        return 1;
    }
    const int rounds = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 8;
    FakeSettingsPortal portal;
    std::vector<qint64> launched[2], shown[2];
    for (int i = 0; i < 2 * rounds; ++i) {
        const int silent = i % 2;
        if (silent)
            portal.offer(bus, {.scheme = 1, .answerDelayMs = std::nullopt});
        else
            portal.withdraw();
        const Round round = startOnce(screen);
        std::printf("round %2d  %-13s launch line %5lld ms  window shown %5lld ms\n", i / 2 + 1,
                    silent ? "silent portal" : "no portal", static_cast<long long>(round.launchedMs),
                    static_cast<long long>(round.shownMs));
        std::fflush(stdout);
        if (round.shownMs < 0) {
            std::fprintf(stderr, "bench_startup: the window did not come\n");
            return 1;
        }
        launched[silent].push_back(round.launchedMs);
        shown[silent].push_back(round.shownMs);
    }
    // The stop as soon as it is caught, beside the same silent portal.
    portal.offer(bus, {.scheme = 1, .answerDelayMs = std::nullopt});
    std::vector<qint64> ended;
    for (int i = 0; i < rounds; ++i) {
        const Stop stop = stopAsSoonAsCaught(screen);
        std::printf("SIGTERM as soon as caught %2d: exit status %d, ended after %5lld ms%s\n", i + 1, stop.status,
                    static_cast<long long>(stop.endedAfterMs), stop.launched ? " (came after the launch)" : "");
        std::fflush(stdout);
        if (stop.endedAfterMs >= 0)
            ended.push_back(stop.endedAfterMs);
    }
    portal.withdraw();
    const qint64 noneShown = median(shown[0]), silentShown = median(shown[1]);
    std::printf("median launch line: no portal %lld ms, silent portal %lld ms\n", static_cast<long long>(median(launched[0])),
                static_cast<long long>(median(launched[1])));
    std::printf("median window shown: no portal %lld ms, silent portal %lld ms: %+lld ms, ratio %.2f\n",
                static_cast<long long>(noneShown), static_cast<long long>(silentShown),
                static_cast<long long>(silentShown - noneShown), noneShown > 0 ? double(silentShown) / noneShown : 0.0);
    std::printf("SIGTERM as soon as caught: %zu of %d ended, median %lld ms after the signal\n", ended.size(), rounds,
                static_cast<long long>(median(ended)));
    return 0;
}
