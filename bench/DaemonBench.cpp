// Requests per second of "ping" with 1, 16 and 128 concurrent clients, and the daemon's resident
// memory idle and under that load. Run inside sim/run-in-sim (target run_bench_daemon).
#include "DaemonProcess.h"
#include "HelperSocketClient.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr auto runTime = std::chrono::seconds(3);

long residentKilobytes(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

struct LoadResult {
    double requestsPerSecond = 0;
    long failures = 0;
    long peakResidentKilobytes = 0;
};

LoadResult ping(pid_t daemon, int clients)
{
    const QByteArray request = HelperSocketClient::command(QStringLiteral("ping")).encode();
    std::atomic<bool> running{true};
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (running) {
                if (HelperSocketClient::exchange(request))
                    ++answered;
                else
                    ++failed;
            }
        });
    }
    LoadResult result;
    while (std::chrono::steady_clock::now() - start < runTime) {
        result.peakResidentKilobytes = std::max(result.peakResidentKilobytes, residentKilobytes(daemon));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    running = false;
    for (std::thread &thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.requestsPerSecond = double(answered) / seconds;
    result.failures = failed;
    return result;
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("daemon resident memory idle: %ld KiB\n", residentKilobytes(daemon.pid()));
    for (const int clients : {1, 16, 128}) {
        const LoadResult result = ping(daemon.pid(), clients);
        std::printf("ping, %3d concurrent clients: %8.0f requests/s, %ld failed, peak resident memory %ld KiB\n",
                    clients, result.requestsPerSecond, result.failures, result.peakResidentKilobytes);
    }
    std::printf("daemon resident memory after load: %ld KiB\n", residentKilobytes(daemon.pid()));
    return daemon.stop(SIGTERM) == 0 ? 0 : 1;
}
