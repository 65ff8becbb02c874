// Requests per second of "ping" with 1, 16 and 128 concurrent clients, side by side with a bare C
// server of the same shape (bench_bare_server) that answers the same bytes without logging, and the
// daemon's resident memory idle and under that load. The two take turns in short rounds, so that
// whatever else loads the machine weighs on both alike; the ratio is what to read.
// Then a flood of "enableProtection" from the installed application's user (eight threads), and
// how long the parent's "disableProtection" with the token takes to be carried out right after it,
// against the same disabling on an idle daemon, the two in turn.
// Run inside sim/run-in-sim (target run_bench_daemon).
#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "InstalledApplication.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The least length of a round: requests under way when it is over are still finished and counted.
constexpr auto roundTime = std::chrono::milliseconds(1500);
constexpr int rounds = 4;
const QString bareSocket = QStringLiteral("/run/velquist-bench-bare.sock");

// Holds one round's figures, or the total of several: counts and seconds add up, while the memory
// figure keeps the highest sample.
struct LoadResult {
    long answered = 0;
    double seconds = 0;
    long failures = 0;
    long peakResidentKilobytes = 0;

    // Divides total answers by total time, so longer rounds weigh more than they would in a mean
    // of the rounds' rates. Without any time it gives 0 instead of dividing by zero.
    double requestsPerSecond() const { return seconds > 0 ? double(answered) / seconds : 0; }
    void add(const LoadResult &round)
    {
        answered += round.answered;
        seconds += round.seconds;
        failures += round.failures;
        peakResidentKilobytes = std::max(peakResidentKilobytes, round.peakResidentKilobytes);
    }
};

// Runs one round. Each client thread sends its next request only once the last exchange has
// returned, so `clients` is the upper limit of requests in flight, and the calling thread
// meanwhile samples the server's memory.
LoadResult ping(const QString &socketPath, pid_t server, int clients)
{
    // Encoded once and only read by the threads, which keeps the encoding out of the measured
    // loop.
    const QByteArray request = HelperSocketClient::command(QStringLiteral("ping")).encode();
    std::atomic<bool> running{true};
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (running) {
                if (HelperSocketClient::exchange(request, socketPath))
                    ++answered;
                else
                    ++failed;
            }
        });
    }
    LoadResult result;
    while (std::chrono::steady_clock::now() - start < roundTime) {
        result.peakResidentKilobytes = std::max(result.peakResidentKilobytes, DaemonProcess::residentKilobytes(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Clearing the flag interrupts nothing: a thread ends after its current exchange, and the
    // joins wait for that.
    running = false;
    for (std::thread &thread : threads)
        thread.join();
    // Taken after the joins, so that the time covers the last answers too; the counters are final
    // by then.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.answered = answered;
    result.failures = failed;
    return result;
}

// Returns the child's process id, or a negative value when the fork failed, which main checks. The
// caller must end and reap the child.
pid_t startBareServer(const QByteArray &reply)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps the server's "ready" line out of the benchmark's output; main finds out that it
        // listens by asking it.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        // The reply travels as a program argument, which ends at the first zero byte, so it must
        // hold none. The call returns only on failure, and _exit then leaves without flushing
        // output buffers copied from the parent.
        const QByteArray socket = QFile::encodeName(bareSocket);
        ::execl(BENCH_BARE_SERVER, BENCH_BARE_SERVER, socket.constData(), reply.constData(), "64", nullptr);
        ::_exit(127);
    }
    return pid;
}

qsizetype logLineCount()
{
    return DaemonProcess::logText().count(QLatin1Char('\n'));
}

constexpr int floodRounds = 5;
constexpr int floodSeconds = 3;
constexpr uid_t nobody = 65534;

// Whether the log holds a line with `message` past `offset` (bytes), looked at every few
// milliseconds for at most `timeoutMs`.
bool waitForLineAfter(qint64 offset, const QByteArray &message, int timeoutMs)
{
    // The bracket before and the line break after tie the match to a whole message: a longer
    // message that merely starts alike, or a line still being written, does not count.
    const QByteArray line = "] " + message + "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QFile file(QStringLiteral("/var/log/velquist-helper.log"));
    while (std::chrono::steady_clock::now() < end) {
        if (file.open(QIODevice::ReadOnly) && file.seek(offset) && file.readAll().contains(line))
            return true;
        // An open QFile refuses to be opened again, so each pass closes it and reads afresh from
        // `offset`.
        file.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool protectionOn()
{
    // Read before the command is sent: taken later, it could already lie past the line waited for,
    // and taken from the start of the log, an earlier enabling would match.
    const qint64 offset = DaemonProcess::logSize();
    return HelperSocketClient::send(HelperSocketClient::command(QStringLiteral("enableProtection")))
        && waitForLineAfter(offset, "Protection enabled (with firewall watchdog)", 30000);
}

// Seconds from sending the parent's disabling until the daemon says it is done; negative when it
// did not within 60 seconds.
double disablingDelay(const QString &token)
{
    // Fixed before the clock starts, so that reading the log's size is not part of the delay. The
    // result does include the polling, which sleeps 2 ms between looks.
    const qint64 offset = DaemonProcess::logSize();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<HelperResponse> reply =
        HelperSocketClient::send(HelperSocketClient::command(QStringLiteral("disableProtection"), token));
    if (!reply || !reply->success || !waitForLineAfter(offset, "Protection disabled", 60000))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Five values give the third smallest;
// an even count gives the upper of the middle two.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The flood and the parent's disabling after it, against the disabling on an idle daemon.
int floodAndDisable(const DaemonProcess &daemon)
{
    const InstalledApplication app;
    if (!app.installed) {
        // A skipped flood returns 0 and so does not fail the benchmark.
        std::printf("flood: skipped, the application could not be installed here %s\n", qPrintable(app.skipReason));
        return 0;
    }
    const QString token = DaemonProcess::adminToken();
    const HelperDNSSettings settings{{QStringLiteral("9.9.9.9")}, {QStringLiteral("9.9.9.9")}, std::nullopt, true, true};
    if (!HelperSocketClient::send(HelperSocketClient::updateSettings(settings, token))) {
        std::fprintf(stderr, "bench_daemon: the settings were not taken\n");
        return 1;
    }
    const QByteArray enable = HelperSocketClient::command(QStringLiteral("enableProtection")).encode();
    std::vector<double> idle, flooded;
    long replies = 0;
    long peakMemory = 0;
    // Each round measures both cases, so a slow change in the machine's load touches both medians.
    // Protection is switched on before each disabling, which otherwise would have nothing to undo.
    for (int round = 0; round < floodRounds; ++round) {
        if (!protectionOn())
            return 1;
        // Lets the work of enabling die down before the idle case is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        idle.push_back(disablingDelay(token));

        if (!protectionOn())
            return 1;
        const HelperSocketClient::ProgramRun flood = HelperSocketClient::runAsUser(
            nobody, {QFile::encodeName(app.path), "--socket", QFile::encodeName(HelperSocketClient::defaultSocketPath), "--flood", "8",
                     QByteArray::number(floodSeconds), enable});
        // No pause here, unlike the idle case: what the flood left behind is the thing being
        // measured.
        flooded.push_back(disablingDelay(token));
        peakMemory = std::max(peakMemory, daemon.residentKilobytes());
        // The first word of the program's output is its number of answers; text that is no number
        // adds 0.
        replies += flood.output.trimmed().split(' ').first().toLong();
    }
    // Comparing with -1.0 exactly is sound because disablingDelay returns that very literal on
    // failure. It must come before the medians, which a negative delay would distort.
    if (std::count(idle.begin(), idle.end(), -1.0) + std::count(flooded.begin(), flooded.end(), -1.0) > 0) {
        std::fprintf(stderr, "bench_daemon: a disabling was not carried out within a minute\n");
        return 1;
    }
    // The divisor is the flood time of all rounds, 5 x 3 = 15 s, so 30000 answers print as 2000
    // per second.
    std::printf("flood of enableProtection from the application's user, 8 threads, %d rounds of %d s: %.0f requests "
                "answered per second\n",
                floodRounds, floodSeconds, double(replies) / (floodRounds * floodSeconds));
    std::printf("parent's disableProtection carried out after: %.3f s right after the flood, %.3f s on an idle daemon "
                "(medians), ratio %.2f; resident memory after the floods at most %ld KiB\n",
                median(flooded), median(idle), median(flooded) / median(idle), peakMemory);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!DaemonProcess::insideSimulation()) {
        std::fprintf(stderr, "bench_daemon: run it inside sim/run-in-sim as root\n");
        return 77;
    }
    DaemonProcess::resetState();
    DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "bench_daemon: the daemon did not start\n");
        return 1;
    }
    // The daemon's own answer becomes the bare server's fixed reply, so both send equal bytes.
    const std::optional<QByteArray> pong = HelperSocketClient::exchange(HelperSocketClient::command(QStringLiteral("ping")).encode());
    if (!pong) {
        std::fprintf(stderr, "bench_daemon: the daemon did not answer ping\n");
        return 1;
    }
    const pid_t bare = startBareServer(*pong);
    const QByteArray request = HelperSocketClient::command(QStringLiteral("ping")).encode();
    // Ready means that the exact reply came back; a refused connection or a shortened reply keeps
    // the wait going for up to 10 seconds.
    if (bare < 0 || !QTest::qWaitFor([&] { return HelperSocketClient::exchange(request, bareSocket) == pong; }, 10000)) {
        std::fprintf(stderr, "bench_daemon: the bare server did not answer\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("daemon resident memory idle: %ld KiB\n", DaemonProcess::residentKilobytes(daemon.pid()));
    std::printf("%d alternating rounds of %lld ms each; the bare server answers the same bytes with no log\n", rounds,
                static_cast<long long>(roundTime.count()));
    int status = 0;
    for (const int clients : {1, 16, 128}) {
        LoadResult ofDaemon, ofBare;
        // Counted around all rounds of one client count. The bare server writes no log, so its
        // turns add no lines.
        const qsizetype linesBefore = logLineCount();
        for (int round = 0; round < rounds; ++round) {
            ofDaemon.add(ping(HelperSocketClient::defaultSocketPath, daemon.pid(), clients));
            ofBare.add(ping(bareSocket, bare, clients));
        }
        const qsizetype linesWritten = logLineCount() - linesBefore;
        std::printf("ping, %3d clients: daemon %8.0f/s, bare server %8.0f/s, ratio %.2f; daemon failed %ld, "
                    "log lines per answer %.2f, peak resident memory %ld KiB\n",
                    clients, ofDaemon.requestsPerSecond(), ofBare.requestsPerSecond(),
                    ofDaemon.requestsPerSecond() / ofBare.requestsPerSecond(), ofDaemon.failures,
                    ofDaemon.answered > 0 ? double(linesWritten) / double(ofDaemon.answered) : 0.0, ofDaemon.peakResidentKilobytes);
        // A failure of the yardstick makes the ratio meaningless and fails the run; the daemon's
        // failures are printed in the line above.
        if (ofBare.failures > 0)
            status = 1;
    }
    std::printf("daemon resident memory after load: %ld KiB\n", DaemonProcess::residentKilobytes(daemon.pid()));
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
    // The bare server has been killed and reaped by now, so the flood meets the daemon alone.
    if (floodAndDisable(daemon) != 0)
        status = 1;
    // Success needs both a zero result from stopping the daemon and no earlier failure in
    // `status`.
    return daemon.stop(SIGTERM) == 0 ? status : 1;
}
