/*
 * Carries requests to the helper daemon over a Unix-domain stream socket and turns each reply into
 * a value or a HelperError. The public calls build a request, which sendRequest encodes on the
 * calling thread and passes to the serial queue. There exchange connects, writes once and reads
 * once, and the outcome returns through the main queue to the caller's completion. getStatus goes
 * on to decode the data in the reply, while the other commands pass through sendCommand and
 * judged, which keep only success or the reason for failure.
 */
#include "protection/HelperClient.h"

#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString unknownError = QStringLiteral("Unknown error");

// Closes the descriptor when the exchange ends, whichever way it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, and by the second close that number could belong
    // to another open file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

HelperOutcome<HelperResponse> failure(HelperError::Case which)
{
    return HelperError(which);
}

// The verdict on a command that answers with success only.
HelperOutcome<HelperDone> judged(const HelperOutcome<HelperResponse> &outcome)
{
    // A failure of the exchange itself passes through unchanged; only a reply that was read is
    // judged by its success flag.
    if (!outcome)
        return outcome.error();
    if (outcome->success)
        return HelperDone{};
    return HelperError(HelperError::Case::requestFailed, outcome->error.value_or(unknownError));
}

} // namespace

const QString HelperError::unreadableDocumentText =
    QStringLiteral("The data couldn't be read because it isn't in the correct format.");

QString HelperError::description() const
{
    // Only requestFailed and decodingFailed use the payload; the other cases have fixed texts.
    switch (m_case) {
    case Case::requestFailed: return QStringLiteral("Request failed: ") + m_payload;
    case Case::decodingFailed: return QStringLiteral("Decoding failed: ") + m_payload;
    case Case::socketCreationFailed: return QStringLiteral("Failed to create socket");
    case Case::connectionFailed: return QStringLiteral("Failed to connect to helper");
    case Case::sendFailed: return QStringLiteral("Failed to send request");
    case Case::receiveFailed: return QStringLiteral("Failed to receive response");
    case Case::unreadableReply: return unreadableDocumentText;
    }
    return {};
}

const QString HelperClient::defaultSocketPath = QStringLiteral("/var/run/velquist-helper.sock");
const QString HelperClient::defaultAuthTokenPath = QStringLiteral("/Library/Velquist/auth-token");

HelperClient::HelperClient(QString socketPath, QString authTokenPath, std::chrono::milliseconds ioTimeout,
                           QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_authTokenPath(std::move(authTokenPath))
    , m_ioTimeout(ioTimeout)
    , m_queue(std::make_unique<SerialQueue>("com.velquist.helperclient"))
{
    loadAuthToken();
}

HelperClient::~HelperClient()
{
    // The queue's last items still hand their completions to this object, which drops them.
    m_queue.reset();
}

HelperClient &HelperClient::shared()
{
    // Never deleted, so the destructor's wait for queued requests applies to other instances, not
    // to this one.
    static HelperClient *instance = new HelperClient();
    return *instance;
}

void HelperClient::loadAuthToken()
{
    // Cleared first, so that each early return below leaves no token rather than an outdated one.
    m_cachedAuthToken.reset();
    QFile file(m_authTokenPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    // Bytes that are not valid UTF-8 give no token at all, instead of one with replacement
    // characters in it.
    if (decoder.hasError())
        return;
    m_cachedAuthToken = text.trimmed();
}

void HelperClient::getStatus(StatusCompletion completion)
{
    sendRequest({QStringLiteral("status"), std::nullopt, std::nullopt},
                [completion = std::move(completion)](const HelperOutcome<HelperResponse> &outcome) {
                    if (!outcome) {
                        completion(outcome.error());
                        return;
                    }
                    const HelperResponse &response = outcome.value();
                    // A success without data is treated like a refusal, since there is no status
                    // to hand over. If the reply has no error text either, the caller sees
                    // "Request failed: Unknown error".
                    if (!response.success || !response.data) {
                        completion(
                            HelperError(HelperError::Case::requestFailed, response.error.value_or(unknownError)));
                        return;
                    }
                    QString reason;
                    const std::optional<HelperStatus> status = HelperStatus::decode(*response.data, &reason);
                    if (!status) {
                        // The reader's reason names keys only, never values.
                        completion(HelperError(HelperError::Case::decodingFailed,
                                               HelperError::unreadableDocumentText + QStringLiteral(" (") + reason +
                                                   QLatin1Char(')')));
                        return;
                    }
                    completion(*status);
                });
}

void HelperClient::updateSettings(const HelperDNSSettings &settings, DoneCompletion completion)
{
    // Tries the file again only while no token is held, so a token that becomes readable after
    // start is picked up here. Without one the request still goes out, with its token field empty.
    if (!m_cachedAuthToken)
        loadAuthToken();
    sendCommand({QStringLiteral("updateSettings"), settings.encode(), m_cachedAuthToken}, std::move(completion));
}

void HelperClient::enableProtection(DoneCompletion completion)
{
    sendCommand({QStringLiteral("enableProtection"), std::nullopt, std::nullopt}, std::move(completion));
}

void HelperClient::sendCommand(const HelperRequest &request, DoneCompletion completion)
{
    sendRequest(request, [completion = std::move(completion)](const HelperOutcome<HelperResponse> &outcome) {
        completion(judged(outcome));
    });
}

void HelperClient::sendRequest(const HelperRequest &request, ResponseCompletion completion)
{
    // Encoded before queuing, so the queue's thread works on its own bytes and never touches
    // m_cachedAuthToken, which belongs to the main thread.
    const QByteArray document = request.encode();
    m_queue->async([this, document, completion = std::move(completion)] {
        // Runs on the queue's thread. exchange reads only members that are const after
        // construction, so it needs no lock.
        HelperOutcome<HelperResponse> outcome = exchange(document);
        MainQueue::async([completion, outcome = std::move(outcome)] { completion(outcome); }, this);
    });
}

HelperOutcome<HelperResponse> HelperClient::exchange(const QByteArray &document) const
{
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return failure(HelperError::Case::socketCreationFailed);

    // timeval wants whole seconds and the remaining microseconds: 1500 ms is 1500000 µs, giving 1
    // and 500000; the default 15 s gives 15 and 0.
    const auto timeoutUs = std::chrono::duration_cast<std::chrono::microseconds>(m_ioTimeout).count();
    const timeval timeout{time_t(timeoutUs / 1000000), suseconds_t(timeoutUs % 1000000)};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_socketPath);
    // Equal length is refused too, to leave room for the terminating zero. On Linux sun_path has
    // 108 bytes, so the longest path accepted is 107; the zero comes from the address{}
    // initialisation, as memcpy copies the path alone.
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return failure(HelperError::Case::connectionFailed);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    int connected;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected < 0 && errno == EINTR);
    if (connected < 0)
        return failure(HelperError::Case::connectionFailed);

    // A daemon that went away makes this one request fail, never the process (no SIGPIPE).
    ssize_t written;
    // Only an interruption by a signal is retried. A time-out shows up as a different errno,
    // leaves the loop and fails the request.
    do {
        written = ::send(socket.get(), document.constData(), size_t(document.size()), MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    // Also catches a short write: if 200 of 300 bytes were taken, the rest is not sent and the
    // request counts as failed.
    if (written != document.size())
        return failure(HelperError::Case::sendFailed);

    QByteArray reply(maxReplyBytes, '\0');
    ssize_t received;
    do {
        received = ::read(socket.get(), reply.data(), size_t(reply.size()));
    } while (received < 0 && errno == EINTR);
    // Zero means that the daemon closed the connection without answering; negative covers errors
    // and the receive time-out.
    if (received <= 0)
        return failure(HelperError::Case::receiveFailed);
    // Cuts the buffer to what arrived, so a reply of 120 bytes is not decoded with 8072 zero bytes
    // behind it.
    reply.truncate(received);

    std::optional<HelperResponse> response = HelperResponse::decode(reply);
    if (!response)
        return failure(HelperError::Case::unreadableReply);
    return std::move(*response);
}
