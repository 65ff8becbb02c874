// The first window's wait on the desktop's appearance: the real program started by hand on a
// screen of its own, beside a settings portal that owns its name and never answers, alternating
// with no portal at all (the yardstick: a missing portal answers at once). Prints each round's
// times to the launch line and to the window on the screen, their medians, the difference and the
// ratio; then, beside a silent portal, how a program ends that is sent a SIGTERM as soon as it has
// taken the signal over (at its first line, held until it watches for stops): exited (status and
// time), killed by a signal, or still running; and whether its launch line came after the signal.
// Runs on a private session bus in the simulation:
//   cmake --build <dir> --target run_bench_startup     (rounds: BENCH_ROUNDS, default 8)

#include "FakeSettingsPortal.h"
#include "ProcessSignals.h"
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
#include <cstring>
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

// How a program ended that was sent a SIGTERM as soon as it caught the signal.
struct Stop {
    enum class End {
        notStarted,
        endedBeforeSignal, // it ended before it was sent SIGTERM
        neverCaught, // no handler of its own for SIGTERM within 10 s: no signal was sent
        exited, // it exited, with `code`
        killed, // a signal ended it: `code` is that signal's number
        stillRunning, // still running 20 s after the signal
    };
    End end = End::notStarted;
    int code = -1;
    qint64 endedAfterMs = -1; // exited or killed: from the signal to the end
    // When the launch line came: before the signal (the stop then never met the first window's
    // wait) or after it (the launch ran although the program was stopping).
    enum class Launch { never, beforeSignal, afterSignal };
    Launch launch = Launch::never;
};

// The program's output so far, with what it has written and this process has not read yet.
QByteArray outputNow(QProcess &program)
{
    while (program.waitForReadyRead(0)) {
    }
    return program.readAll();
}

// A SIGTERM as soon as the program has taken it over, while it is still being made.
Stop stopAsSoonAsCaught(const VirtualScreen &screen)
{
    Start start;
    Stop stop;
    if (!begin(start, screen))
        return stop;
    QProcess &program = start.program;
    const bool endedOrCaught = QTest::qWaitFor(
        [&] { return program.state() != QProcess::Running || catchesSignal(program.processId(), SIGTERM); }, 10000);
    if (program.state() != QProcess::Running) {
        stop.end = Stop::End::endedBeforeSignal;
        return stop;
    }
    if (!endedOrCaught) {
        stop.end = Stop::End::neverCaught;
        program.kill();
        program.waitForFinished(10000);
        return stop;
    }
    QByteArray output = outputNow(program);
    const bool launchedBefore = output.contains("Velquist Child launched");
    QElapsedTimer clock;
    clock.start();
    // Reading its output may have taken in its end: then there is no process left to signal.
    if (!signalProcess(program.processId(), SIGTERM)) {
        stop.end = Stop::End::endedBeforeSignal;
        return stop;
    }
    if (program.waitForFinished(20000)) {
        stop.endedAfterMs = clock.elapsed();
        stop.end = program.exitStatus() == QProcess::NormalExit ? Stop::End::exited : Stop::End::killed;
        // For a process that a signal ended, QProcess keeps the signal's number as its exit code.
        stop.code = program.exitCode();
    } else {
        stop.end = Stop::End::stillRunning;
    }
    output += program.readAll();
    if (launchedBefore)
        stop.launch = Stop::Launch::beforeSignal;
    else if (output.contains("Velquist Child launched"))
        stop.launch = Stop::Launch::afterSignal;
    program.kill();
    program.waitForFinished(10000);
    return stop;
}

// One line of the report for a stop.
QByteArray describe(const Stop &stop)
{
    QByteArray text;
    switch (stop.end) {
    case Stop::End::notStarted:
        return "did not start";
    case Stop::End::endedBeforeSignal:
        return "ended before it was sent SIGTERM";
    case Stop::End::neverCaught:
        return "did not catch SIGTERM within 10 s; no signal sent";
    case Stop::End::exited:
        text = QStringLiteral("exited with status %1 after %2 ms").arg(stop.code).arg(stop.endedAfterMs, 5).toUtf8();
        break;
    case Stop::End::killed:
        text = QStringLiteral("killed by signal %1 (%2) after %3 ms")
                   .arg(stop.code)
                   .arg(QString::fromLocal8Bit(strsignal(stop.code)))
                   .arg(stop.endedAfterMs, 5)
                   .toUtf8();
        break;
    case Stop::End::stillRunning:
        text = "still running 20 s after the signal";
        break;
    }
    if (stop.launch == Stop::Launch::beforeSignal)
        text += " (launched before the signal: the stop did not meet the wait)";
    else if (stop.launch == Stop::Launch::afterSignal)
        text += " (launched after the signal)";
    return text;
}

// A portal that takes its name and never answers a read; false, and said, when it could not.
bool offerSilentPortal(FakeSettingsPortal &portal, const QString &bus)
{
    if (portal.offer(bus, {.scheme = 1, .answerDelayMs = std::nullopt}))
        return true;
    std::fprintf(stderr, "bench_startup: the silent portal did not take its name on the bus\n");
    return false;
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
        if (!silent)
            portal.withdraw();
        else if (!offerSilentPortal(portal, bus))
            return 1;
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
    // The stops, beside a silent portal offered anew (no read of the rounds' programs waits on it):
    // the signal, held from the program's first line, is acted on once the program watches for
    // stops, while its first window waits for the portal's answer.
    if (!offerSilentPortal(portal, bus))
        return 1;
    std::vector<qint64> exited;
    int killed = 0, stillRunning = 0, launchedAfter = 0;
    for (int i = 0; i < rounds; ++i) {
        const Stop stop = stopAsSoonAsCaught(screen);
        std::printf("SIGTERM as soon as caught %2d: %s\n", i + 1, describe(stop).constData());
        std::fflush(stdout);
        if (stop.end == Stop::End::exited)
            exited.push_back(stop.endedAfterMs);
        killed += stop.end == Stop::End::killed;
        stillRunning += stop.end == Stop::End::stillRunning;
        launchedAfter += stop.launch == Stop::Launch::afterSignal;
    }
    portal.withdraw();
    const qint64 noneShown = median(shown[0]), silentShown = median(shown[1]);
    std::printf("median launch line: no portal %lld ms, silent portal %lld ms\n", static_cast<long long>(median(launched[0])),
                static_cast<long long>(median(launched[1])));
    std::printf("median window shown: no portal %lld ms, silent portal %lld ms: %+lld ms, ratio %.2f\n",
                static_cast<long long>(noneShown), static_cast<long long>(silentShown),
                static_cast<long long>(silentShown - noneShown), noneShown > 0 ? double(silentShown) / noneShown : 0.0);
    std::printf("SIGTERM as soon as caught, %d programs: %zu exited", rounds, exited.size());
    if (!exited.empty())
        std::printf(" (median %lld ms after the signal)", static_cast<long long>(median(exited)));
    std::printf(", %d killed by a signal, %d still running 20 s after it; %d launched after it\n", killed, stillRunning,
                launchedAfter);
    return 0;
}
