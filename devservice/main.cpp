// The fake family service as a program, for the demo: the device API and the DNS-over-HTTPS route
// on loopback, with the parent's side of enrollment done by a timer.
#include "devservice/DevService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace devservice;

namespace {

// Serializes output from the main thread, the server threads and the notice workers, so their
// lines do not mix.
std::mutex outputLock;

void printLine(const QString &line)
{
    std::lock_guard<std::mutex> guard(outputLock);
    std::fprintf(stdout, "devservice: %s\n", qPrintable(line));
    // Standard output is usually buffered in blocks when it is not a terminal; flushing lets a
    // reader on a pipe see each line at once.
    std::fflush(stdout);
}

// The path of a tokenised DNS-over-HTTPS endpoint carries the device's DNS token.
QString pathForLog(const QByteArray &path)
{
    const QByteArray tokenised = "/dns-query/";
    // The prefix includes the trailing slash, so a plain "/dns-query" is logged as it stands,
    // while anything after the slash is replaced.
    return QString::fromUtf8(path.startsWith(tokenised) ? tokenised + "<token>" : path);
}

// QSaveFile writes to a temporary file and puts it in place on commit. If opening fails or the
// write is short, commit is not reached and an existing file at the path stays as it was.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() && file.commit();
}

struct Options {
    quint16 port = 0;
    QString caOut;
    // -1 means the option was not given. Parsing refuses negative numbers, so 0 remains usable as
    // a real delay; noticeAfter follows the same rule.
    int completeAfter = -1;
    bool offerUpgrade = false;
    QString publicHost;
    int noticeAfter = -1;
};

// Returns no value after printing the reason to stderr, and main then exits with 2. For --help or
// an unknown option, process() ends the program itself.
std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription("Stand-in for the family service's device API, on 127.0.0.1.");
    parser.addHelpOption();
    const QCommandLineOption port("port", "Listen on this port (default: any free port).", "port", "0");
    const QCommandLineOption caOut("ca-out", "Write the CA certificate (PEM) to this file.", "file");
    const QCommandLineOption completeAfter("complete-after", "Complete each enrollment this many seconds after it began.",
                                           "seconds");
    const QCommandLineOption offerUpgrade("offer-upgrade", "Offer the signing upgrade at the first check-in.");
    const QCommandLineOption publicHost("public-host", "Host name put in the URLs handed to devices (and in the certificate).",
                                        "host");
    const QCommandLineOption noticeAfter("notice-after",
                                         "Block a site for a device this many seconds after it confirmed the signing "
                                         "upgrade; a parent allows the child's request for it a few seconds after it is made.",
                                         "seconds");
    parser.addOptions({port, caOut, completeAfter, offerUpgrade, publicHost, noticeAfter});
    parser.process(app);

    Options options;
    bool ok = true;
    const uint portValue = parser.value(port).toUInt(&ok);
    // Checked while still a uint, because narrowing first would turn 70000 into port 4464 without
    // an error.
    if (!ok || portValue > 65535) {
        std::fprintf(stderr, "devservice: --port wants a number from 0 to 65535\n");
        return std::nullopt;
    }
    options.port = quint16(portValue);
    if (parser.isSet(completeAfter)) {
        options.completeAfter = parser.value(completeAfter).toInt(&ok);
        if (!ok || options.completeAfter < 0) {
            std::fprintf(stderr, "devservice: --complete-after wants a number of seconds\n");
            return std::nullopt;
        }
    }
    if (parser.isSet(noticeAfter)) {
        options.noticeAfter = parser.value(noticeAfter).toInt(&ok);
        if (!ok || options.noticeAfter < 0) {
            std::fprintf(stderr, "devservice: --notice-after wants a number of seconds\n");
            return std::nullopt;
        }
    }
    options.caOut = parser.value(caOut);
    options.offerUpgrade = parser.isSet(offerUpgrade);
    options.publicHost = parser.value(publicHost);
    return options;
}

// The public host has to go into the certificate as well as into the service, so that the URLs
// handed out name a host the certificate covers. An std::invalid_argument from these steps is
// printed and becomes a null result.
std::unique_ptr<DevService> makeService(const Options &options)
{
    const QStringList extraHosts = options.publicHost.isEmpty() ? QStringList() : QStringList{options.publicHost};
    try {
        auto service = std::make_unique<DevService>(makeTestCertificates(extraHosts));
        if (!options.publicHost.isEmpty())
            service->setPublicHost(options.publicHost);
        return service;
    } catch (const std::invalid_argument &error) {
        std::fprintf(stderr, "devservice: %s\n", error.what());
        return nullptr;
    }
}

// The parent's side of block notices for the demo: one blocked site per upgraded device, and an
// answer to the child's request for it.
class NoticeScript {
public:
    NoticeScript(DevService &service, int noticeAfter) : m_service(service), m_noticeAfter(noticeAfter) {}
    // The flag is set under the lock so that no worker can miss it between its check and its
    // sleep. The lock is released before joining, because a worker needs it to leave pause(). The
    // vector is walked without the lock, so observe() must no longer be running by then.
    ~NoticeScript()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread &worker : m_workers)
            worker.join();
    }

    // Called on a server thread after each answered request.
    void observe(const RecordedRequest &request, int status)
    {
        // Only a successful confirmation starts the script; a refused one leaves the device
        // without a notice.
        if (request.path != "/api/v1/device/upgrade/confirm" || status != 200)
            return;
        const QString deviceId = QJsonDocument::fromJson(request.body).object().value("device_id").toString();
        std::lock_guard<std::mutex> guard(m_lock);
        // The script sleeps for seconds, so it gets its own thread instead of holding up the
        // server thread. The device id is captured by value because it must outlive this call, and
        // the lock protects the vector when several server threads confirm at once.
        m_workers.emplace_back([this, deviceId] { run(deviceId); });
    }

private:
    // False when the service is stopping.
    bool pause(double seconds)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // wait_for returns the predicate's value, so a full wait gives false and is negated to
        // true. The predicate also keeps a spurious wake-up from cutting the pause short; 0.5
        // becomes 500 ms.
        return !m_wake.wait_for(guard, std::chrono::milliseconds(qint64(seconds * 1000)), [this] { return m_stopping; });
    }

    // Waits, adds the notice, checks every half second until the child has asked about it, then
    // waits five more seconds and allows the request. Each wait can end the script early, so
    // shutdown does not depend on the child ever asking.
    void run(const QString &deviceId)
    {
        if (!pause(m_noticeAfter))
            return;
        const QString noticeId = m_service.addNotice(deviceId);
        printLine(QStringLiteral("blocked games.example for the device (notice %1)").arg(noticeId));
        for (;;) {
            const QJsonArray requests = m_service.unblockRequests(deviceId);
            // Matched by notice id, so requests left from the device's earlier notices do not
            // count as an answer to this one.
            const bool asked = std::any_of(requests.begin(), requests.end(), [&](const QJsonValue &request) {
                return request.toObject().value("notice_id").toString() == noticeId;
            });
            if (asked)
                break;
            if (!pause(0.5))
                return;
        }
        if (!pause(5))
            return;
        // The request's own id is not needed, since decideRequest also accepts the notice's id.
        m_service.decideRequest(noticeId, QStringLiteral("allowed"));
        printLine(QStringLiteral("a parent allowed the request for notice %1").arg(noticeId));
    }

    DevService &m_service;
    const int m_noticeAfter;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// sigwait needs the signals to be blocked in the calling thread, which main arranges first;
// otherwise their default action could end the process before the orderly stop.
int waitForTermination()
{
    const sigset_t set = terminationSignals();
    int received = 0;
    sigwait(&set, &received);
    return received;
}

} // namespace

int main(int argc, char **argv)
{
    // Blocked before any server thread exists, so only sigwait below receives them.
    const sigset_t set = terminationSignals();
    // New threads inherit this mask, which is why setting it once here is enough.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    QCoreApplication app(argc, argv);
    const auto options = parseOptions(app);
    if (!options)
        return 2;
    const auto service = makeService(*options);
    if (!service)
        return 2;
    service->setOfferUpgrade(options->offerUpgrade);
    service->setAutoCompleteAfter(options->completeAfter);
    std::unique_ptr<NoticeScript> notices;
    // 0 is a valid delay and creates the script; only the unset value -1 leaves the pointer null.
    if (options->noticeAfter >= 0)
        notices = std::make_unique<NoticeScript>(*service, options->noticeAfter);
    // The observer keeps a raw pointer to the script, so the script has to stay alive while
    // requests can still be reported. It is installed before start() so that the first request is
    // logged too.
    service->setRequestObserver([script = notices.get()](const RecordedRequest &request, int status) {
        printLine(QStringLiteral("%1 %2 -> %3").arg(QString::fromUtf8(request.method), pathForLog(request.path)).arg(status));
        if (script)
            script->observe(request, status);
    });

    // Written before the service listens, so a client that can connect already finds the
    // certificate on disk. Failures from here on exit with 1, apart from the 2 used for bad
    // options.
    if (!options->caOut.isEmpty() && !writeFile(options->caOut, service->certificates().caCertPem)) {
        std::fprintf(stderr, "devservice: cannot write %s\n", qPrintable(options->caOut));
        return 1;
    }
    if (!service->start(options->port)) {
        std::fprintf(stderr, "devservice: cannot listen on 127.0.0.1 port %u\n", unsigned(options->port));
        return 1;
    }
    printLine(QStringLiteral("listening on %1, API base URL %2/api/v1").arg(service->origin(), service->publicOrigin()));

    const int signal = waitForTermination();
    printLine(QStringLiteral("stopping on signal %1").arg(signal));
    // The service stops before the script is destroyed: the observer still points to the script,
    // and the script's workers still use the service until reset() has joined them.
    service->stop();
    notices.reset();
    return 0;
}
