// Time of one "status" reply with 1, 8 and 32 network services (the client gives up after 15 s),
// and of one enabling of protection. Run inside sim/run-in-sim (target run_bench_enforcement).
#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "velquist/BuildSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <csignal>
#include <cstdio>

using namespace HelperSocketClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int statusRounds = 10;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The simulated Mac with `count` enabled network services and no DNS servers yet.
bool setUpServices(int count)
{
    QDir(QStringLiteral("/run/velquist-sim")).removeRecursively();
    QDir().mkpath(QStringLiteral("/run/velquist-sim"));
    QFile services(QStringLiteral("/run/velquist-sim/network-services"));
    if (!services.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < count; ++i)
        services.write(QStringLiteral("Service %1\n").arg(i + 1).toUtf8());
    return true;
}

const auto token = &DaemonProcess::adminToken;

// Milliseconds from the request to the end of the enable work item, or a negative number.
double timeEnable()
{
    const QStringList servers{QStringLiteral("10.0.0.53"), QStringLiteral("fd00::53")};
    const QString endpoint = QStringLiteral("https://family.") + QString::fromUtf8(BuildSettings::velquistDNSDomain)
        + QStringLiteral("/dns-query/token");
    if (!send(updateSettings({servers, servers, endpoint, true, true}, token())))
        return -1;
    const Clock::time_point start = Clock::now();
    if (!send(command(QStringLiteral("enableProtection"))))
        return -1;
    if (!DaemonProcess::waitForLog(QStringLiteral("Protection enabled (with firewall watchdog)"), 60000))
        return -1;
    return millisecondsSince(start);
}

// Mean and worst milliseconds of one "status" exchange.
std::pair<double, double> timeStatus()
{
    double total = 0, worst = 0;
    for (int round = 0; round < statusRounds; ++round) {
        const Clock::time_point start = Clock::now();
        const std::optional<HelperResponse> reply = send(command(QStringLiteral("status")));
        const double elapsed = millisecondsSince(start);
        if (!reply || !reply->success)
            return {-1, -1};
        total += elapsed;
        worst = std::max(worst, elapsed);
    }
    return {total / statusRounds, worst};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!DaemonProcess::insideSimulation()) {
        std::fprintf(stderr, "bench_enforcement: run it inside sim/run-in-sim as root\n");
        return 77;
    }
    for (const int services : {1, 8, 32}) {
        DaemonProcess::resetState();
        DaemonProcess daemon;
        if (!setUpServices(services) || !daemon.start()) {
            std::fprintf(stderr, "bench_enforcement: the daemon did not start\n");
            return 1;
        }
        const double enable = timeEnable();
        const auto [mean, worst] = timeStatus();
        std::printf("%2d network services: enable %7.1f ms, status mean %6.1f ms, worst %6.1f ms (client time-out 15000 ms)\n",
                    services, enable, mean, worst);
        if (daemon.stop(SIGTERM) != 0)
            return 1;
    }
    return 0;
}
