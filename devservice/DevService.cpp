#include "devservice/DevService.h"

#include "devservice/NoticeBoard.h"

#include <httplib.h>

#include <openssl/pem.h>

#include <QHash>
#include <QMutex>

#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace devservice {
namespace {

// httplib adds these to the parsed headers; they were never on the wire.
bool isHttplibPseudoHeader(const std::string &name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

std::string stdString(const QByteArray &text)
{
    return std::string(text.constData(), size_t(text.size()));
}

RecordedRequest record(const httplib::Request &request)
{
    RecordedRequest recorded;
    recorded.method = bytes(request.method);
    // Taken from the raw target, since httplib decodes request.path. The first question mark
    // splits it: "/a?x=1?2" gives path "/a" and query "x=1?2"; without one the query is empty.
    const QByteArray target = bytes(request.target);
    const qsizetype queryStart = target.indexOf('?');
    recorded.path = queryStart < 0 ? target : target.left(queryStart);
    recorded.query = queryStart < 0 ? QByteArray() : target.mid(queryStart + 1);
    for (const auto &[name, value] : request.headers) {
        if (!isHttplibPseudoHeader(name))
            recorded.headers.append({bytes(name), bytes(value)});
    }
    recorded.body = bytes(request.body);
    return recorded;
}

void writeReply(const Reply &reply, httplib::Response &response)
{
    response.status = reply.status;
    for (const auto &[name, value] : reply.headers)
        response.set_header(stdString(name), stdString(value));
    // In this case reply.body is ignored, though the status, headers and content type still go
    // out.
    if (reply.noBody) {
        // A provider without a length that ends at once: no Content-Length and no chunking, so the
        // message ends only when the connection closes, with zero bytes of body.
        response.set_content_provider(stdString(reply.contentType),
                                      [](size_t, httplib::DataSink &sink) {
                                          sink.done();
                                          return true;
                                      });
    } else {
        response.set_content(stdString(reply.body), stdString(reply.contentType));
    }
}

// Unlike httplib's default (SO_REUSEPORT), a port in use by another service makes start() fail.
void exclusiveCloseOnExecSocket(int socket)
{
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps child processes that call exec from inheriting the listening socket and holding the
    // port after stop().
    fcntl(socket, F_SETFD, FD_CLOEXEC);
}

struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<httplib::SSLServer> makeServer(const Certificates &certificates)
{
    // The memory BIOs read straight from the PEM arrays without copying them, so they are freed
    // here while the arrays still exist.
    BIO *certBio = BIO_new_mem_buf(certificates.serverCertPem.constData(), int(certificates.serverCertPem.size()));
    BIO *keyBio = BIO_new_mem_buf(certificates.serverKeyPem.constData(), int(certificates.serverKeyPem.size()));
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr));
    BIO_free(certBio);
    BIO_free(keyBio);
    // PEM text that can't be parsed ends in a null server, which start() reports as false.
    if (!cert || !key)
        return nullptr;
    // The server's context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    return server->is_valid() ? std::move(server) : nullptr;
}

} // namespace

// Member order matters: the verifier is built from the clock, the API from both, and the notice
// board's callback reaches into the API. Members are constructed in this order and destroyed in
// reverse, so what a member relies on is there for its whole life.
struct DevService::Impl {
    explicit Impl(Certificates certs) : certificates(std::move(certs)) {}

    void serve(const httplib::Request &request, httplib::Response &response);
    Reply replyFor(const RecordedRequest &request);
    void hold(int delayMs);
    void updateOrigin();

    const Certificates certificates;
    ServiceClock clock;
    SignatureVerifier verifier{clock};
    DeviceAPI api{verifier, clock};
    NoticeBoard notices{[this](const RecordedRequest &request, const QString &deviceId) {
                            return api.authorizeSigned(request, deviceId);
                        },
                        clock};

    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    quint16 port = 0;
    QString publicHost = QStringLiteral("127.0.0.1");

    mutable QMutex lock; // guards the members below
    QHash<QPair<QByteArray, QByteArray>, Reply> scripts;
    // Replies to be used up one by one, in the order they were added. Like scripts, they are keyed
    // by exact method and path without the query.
    QHash<QPair<QByteArray, QByteArray>, QList<Reply>> onceScripts;
    std::vector<RecordedRequest> requests;
    RequestObserver observer;

    // Guards stopping alone. It is separate from lock so that a held reply, waiting here, doesn't
    // block script changes or other requests.
    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopping = false;
};

void DevService::Impl::serve(const httplib::Request &request, httplib::Response &response)
{
    const RecordedRequest recorded = record(request);
    {
        // Recorded before the reply is chosen or held, so whoever has received a reply finds its
        // request in requests(), and a held request shows up there while it waits.
        QMutexLocker locker(&lock);
        requests.push_back(recorded);
    }
    const Reply reply = replyFor(recorded);
    hold(reply.delayMs);
    writeReply(reply, response);

    // The observer is copied under the lock and called outside it. QMutex isn't recursive here, so
    // an observer calling requests() or script() would otherwise deadlock. It runs on the thread
    // that handles the request, before httplib sends the reply.
    RequestObserver notify;
    {
        QMutexLocker locker(&lock);
        notify = observer;
    }
    if (notify)
        notify(recorded, reply.status);
}

Reply DevService::Impl::replyFor(const RecordedRequest &request)
{
    {
        QMutexLocker locker(&lock);
        // With two one-time 503 replies and a lasting 200 for the same route, requests get 503,
        // 503, then 200 from there on. An emptied queue stays in the hash, which is why it is also
        // tested for being empty.
        const auto queued = onceScripts.find({request.method, request.path});
        if (queued != onceScripts.end() && !queued->isEmpty())
            return queued->takeFirst();
        const auto scripted = scripts.constFind({request.method, request.path});
        if (scripted != scripts.constEnd())
            return *scripted;
    }
    // The lock is released by now, so the time the board or the API takes doesn't hold up
    // recording or scripting. The board is asked first, and the API sees just what the board
    // leaves.
    if (auto reply = notices.handle(request))
        return *reply;
    if (auto reply = api.handle(request))
        return *reply;
    return errorReply(404, "not_found", "no such route");
}

// Waits out a held reply, but lets stop() end the wait so that shutting down never hangs.
void DevService::Impl::hold(int delayMs)
{
    if (delayMs <= 0)
        return;
    std::unique_lock<std::mutex> guard(stopLock);
    // The predicate is tested before waiting and after each wake-up, so a hold that begins once
    // stopping is set returns at once and a spurious wake-up doesn't shorten the delay.
    stopSignal.wait_for(guard, std::chrono::milliseconds(delayMs), [this] { return stopping; });
}

void DevService::Impl::updateOrigin()
{
    api.setPublicOrigin(QStringLiteral("https://%1:%2").arg(publicHost).arg(port));
}

DevService::DevService() : DevService(makeTestCertificates()) {}

DevService::DevService(Certificates certificates) : d(std::make_unique<Impl>(std::move(certificates))) {}

DevService::~DevService()
{
    stop();
}

bool DevService::start(quint16 port)
{
    // A running service can't be started again; stop() has to come first.
    if (d->server)
        return false;
    // The server stays in this local until the port is bound, so a failed start leaves the service
    // stopped and start() can be tried again.
    auto server = makeServer(d->certificates);
    if (!server)
        return false;
    // One request per connection: every reply ends with the connection closed, which is what frames
    // a reply without a body, and no idle connection holds a worker that stop() would wait for.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(1);
    server->set_socket_options(exclusiveCloseOnExecSocket);
    const auto handler = [impl = d.get()](const httplib::Request &request, httplib::Response &response) {
        impl->serve(request, response);
    };
    const std::string anyPath = ".*";
    server->Get(anyPath, handler).Post(anyPath, handler).Put(anyPath, handler).Patch(anyPath, handler)
        .Delete(anyPath, handler).Options(anyPath, handler);

    // Port 0 lets the system pick a free port, and bound then holds the one chosen. A requested
    // port that can't be bound becomes -1 and fails below.
    const int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                                : (server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0)
        return false;
    {
        // stop() leaves both stopping flags set, so they are cleared for a restart; otherwise the
        // next run's held replies would be sent without their delay.
        std::lock_guard<std::mutex> guard(d->stopLock);
        d->stopping = false;
    }
    d->notices.setStopping(false);
    d->port = quint16(bound);
    d->updateOrigin();
    d->server = std::move(server);
    // The thread uses a plain pointer to the server, so stop() has to join the thread before it
    // destroys the server.
    d->listener = std::thread([server = d->server.get()] { server->listen_after_bind(); });
    return true;
}

void DevService::stop()
{
    // Makes a second stop() harmless, including the one from the destructor, which must join the
    // thread since destroying a joinable std::thread ends the program.
    if (!d->server)
        return;
    {
        // Set under the mutex so that a handler between testing the flag and going to sleep can't
        // miss the notification below.
        std::lock_guard<std::mutex> guard(d->stopLock);
        d->stopping = true;
    }
    d->stopSignal.notify_all();
    d->notices.setStopping(true);
    // Comes after both wake-ups: the listener winds up only when its running handlers have
    // returned, and a held one would delay the join by the rest of its wait.
    d->server->stop();
    d->listener.join();
    d->server.reset();
}

quint16 DevService::port() const
{
    // Is 0 until the first successful start and keeps the last port after stop().
    return d->port;
}

QString DevService::origin() const
{
    // Always the loopback address, whatever setPublicHost was given; publicOrigin() follows that
    // host instead.
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port);
}

QString DevService::apiBaseURL() const
{
    return origin() + QStringLiteral("/api/v1");
}

const Certificates &DevService::certificates() const
{
    return d->certificates;
}

void DevService::script(const QByteArray &method, const QByteArray &path, const Reply &reply)
{
    QMutexLocker locker(&d->lock);
    // Replaces an earlier lasting reply for the same method and path, and stays until
    // clearScripts().
    d->scripts.insert({method, path}, reply);
}

void DevService::scriptOnce(const QByteArray &method, const QByteArray &path, const Reply &reply)
{
    QMutexLocker locker(&d->lock);
    d->onceScripts[{method, path}].append(reply);
}

void DevService::clearScripts()
{
    QMutexLocker locker(&d->lock);
    d->scripts.clear();
    d->onceScripts.clear();
}

std::vector<RecordedRequest> DevService::requests() const
{
    QMutexLocker locker(&d->lock);
    // Returns a copy, so the caller can go through it while new requests are being recorded.
    return d->requests;
}

void DevService::clearRequests()
{
    QMutexLocker locker(&d->lock);
    d->requests.clear();
}

void DevService::setRequestObserver(RequestObserver observer)
{
    QMutexLocker locker(&d->lock);
    // A request that has already copied the previous observer still calls that one. An empty
    // function turns notification off.
    d->observer = std::move(observer);
}

void DevService::setDeviceSecret(const QString &deviceId, const QByteArray &secret)
{
    d->verifier.setSecret(deviceId, secret);
}

DevService::SignatureVerdict DevService::verifySignature(const RecordedRequest &request) const
{
    return d->verifier.verify(request);
}

void DevService::setClockOffset(qint64 seconds)
{
    // The same clock object was given to the verifier, the API and the notice board when they were
    // built.
    d->clock.setOffset(seconds);
}

void DevService::setPublicHost(const QString &host)
{
    d->publicHost = host;
    d->updateOrigin();
}

QString DevService::publicOrigin() const
{
    return d->api.publicOrigin();
}

QString DevService::plainDoHEndpoint() const
{
    return d->api.plainDoHEndpoint();
}

void DevService::setOfferUpgrade(bool offer)
{
    // This and the other API settings show in replies only where no script and no notice route
    // answers first.
    d->api.setOfferUpgrade(offer);
}

void DevService::setAutoCompleteAfter(int seconds)
{
    d->api.setAutoCompleteAfter(seconds);
}

void DevService::setDoHFailing(bool failing)
{
    d->api.setDoHFailing(failing);
}

bool DevService::completeEnrollment(const QString &deviceId)
{
    return d->api.completeEnrollment(deviceId);
}

bool DevService::expireEnrollment(const QString &deviceId)
{
    return d->api.expireEnrollment(deviceId);
}

void DevService::addEnrolledDevice(const QString &deviceId, const QString &deviceName)
{
    d->api.addEnrolledDevice(deviceId, deviceName);
}

QStringList DevService::pendingEnrollments() const
{
    return d->api.pendingEnrollments();
}

std::optional<IssuedUpgrade> DevService::issuedUpgrade(const QString &deviceId) const
{
    return d->api.issuedUpgrade(deviceId);
}

} // namespace devservice

namespace devservice {

QString DevService::addNotice(const QString &deviceId, const QJsonObject &fields)
{
    // Notices are kept by the board, so clearScripts() and clearRequests() leave them in place. A
    // script for the same method and path still answers before the board does.
    return d->notices.addNotice(deviceId, fields);
}

bool DevService::decideRequest(const QString &requestOrNoticeId, const QString &status)
{
    return d->notices.decideRequest(requestOrNoticeId, status);
}

QJsonArray DevService::unblockRequests(const QString &deviceId) const
{
    return d->notices.unblockRequests(deviceId);
}

void DevService::setNoticeWaitScale(double scale)
{
    d->notices.setWaitScale(scale);
}

} // namespace devservice
