// The two waits a family feels, one round per process (the application's shared services exist once
// per process), run by bench/story-latency inside the simulation on a private session bus:
//   story      the whole story (tests/system's fixture): (a) from the parent completing the
//              enrollment at the service to the daemon's status reading protected, and how much of
//              it passed before the application saw the enrollment (its status poll); (b) from a
//              notice added at the service to the notification server receiving the Notify call.
//   yardstick  the raw cost of the same two: (a) the daemon asked directly over its socket to take
//              the same settings and enable protection, from the same fresh state; (b) a bare client
//              holding the same signed notice long poll, woken by the same addNotice, then one Notify
//              call to the same notification server.
// Each round prints one line "round <mode> protect_ms=<a> seen_ms=<part of a> notify_ms=<b>".
#include "Story.h"
#include "HandSigner.h"

#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto statusPollGap = std::chrono::milliseconds(5);

double msBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

qint64 wallMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "story bench: %s\n", qPrintable(why));
    std::fflush(nullptr);
    ::_exit(1);
}

// Asks the daemon for its status every few milliseconds on a thread of its own (the main thread
// runs the application) and keeps the moment it first read protected.
class ProtectionWatch {
public:
    ProtectionWatch()
        : m_thread([this] {
              while (!m_stop && !Story::daemonProtects())
                  std::this_thread::sleep_for(statusPollGap);
              m_at = SteadyClock::now();
              m_seen = !m_stop;
          })
    {
    }
    ~ProtectionWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    bool wait() { return Story::waitFor([this] { return m_seen.load(); }, 120000); }
    SteadyClock::time_point at() const { return m_at; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_seen{false};
    SteadyClock::time_point m_at;
    std::thread m_thread;
};

// Counts the notice long polls the service received and answered: one is held while the counts differ.
struct NoticePolls {
    std::atomic<int> answered{0};

    void observe(devservice::DevService &service)
    {
        service.setRequestObserver([this](const devservice::RecordedRequest &request, int) {
            if (request.path.endsWith("/device/notices"))
                ++answered;
        });
    }
    bool oneHeld(const Story &story) const { return int(story.requestsTo("/device/notices").size()) > answered.load(); }
};

// When the server received the first Notify call, in wall-clock microseconds.
qint64 firstNotifyAt(const Story &story)
{
    QList<QJsonObject> notifies;
    if (!Story::waitFor([&] { return !(notifies = story.notificationCalls("Notify")).isEmpty(); }, 60000))
        fail(QStringLiteral("no Notify call reached the notification server"));
    return notifies.first().value("at_us").toInteger();
}

const QJsonObject notice{{"site", "videos.example"}, {"title", "videos.example was blocked"}, {"body", "Your family's settings block videos."}};

void storyRound(Story &story)
{
    NoticePolls polls;
    polls.observe(story.service);
    story.launchApplication();
    AppState &state = AppState::shared();
    state.startEnrollment(state.getDeviceName());
    if (!Story::waitFor([&] { return !story.pendingDeviceId().isEmpty(); }))
        fail(QStringLiteral("the enrollment did not begin"));
    const QString deviceId = story.pendingDeviceId();

    SteadyClock::time_point seen;
    QObject::connect(&state, &AppState::isEnrolledChanged, [&] {
        if (seen == SteadyClock::time_point{} && AppState::shared().isEnrolled())
            seen = SteadyClock::now();
    });
    ProtectionWatch watch;
    const SteadyClock::time_point completed = SteadyClock::now();
    story.service.completeEnrollment(deviceId);
    if (!watch.wait())
        fail(QStringLiteral("the daemon never read protected:\n") + story.diagnostics());

    // The feed's long poll held at the service, as it is while the child uses the Mac.
    if (!Story::waitFor([&] { return state.upgradeState() == QLatin1String("upgraded") && polls.oneHeld(story); }))
        fail(QStringLiteral("the notice feed did not start its long poll"));
    const qint64 added = wallMicroseconds();
    story.service.addNotice(deviceId, notice);
    const qint64 notified = firstNotifyAt(story);

    std::printf("round story protect_ms=%.1f seen_ms=%.1f notify_ms=%.2f\n", msBetween(completed, watch.at()),
                msBetween(completed, seen), double(notified - added) / 1000);
}

void yardstickRound(Story &story)
{
    using namespace HelperSocketClient;
    // (a) What the application makes the daemon do, asked directly: the same endpoint form (the
    // service's host, its DNS-query path and a token) and the address the host resolves to.
    const QString endpoint = story.service.plainDoHEndpoint() + QStringLiteral("/abcdefghij0123456789klmnop");
    const QStringList addresses{QStringLiteral("127.0.0.1")};
    const QString token = DaemonProcess::adminToken();
    ProtectionWatch watch;
    const SteadyClock::time_point asked = SteadyClock::now();
    const std::optional<HelperResponse> settings = send(updateSettings({addresses, addresses, endpoint, true, true}, token));
    const std::optional<HelperResponse> enabled = send(command(QStringLiteral("enableProtection"), token));
    if (!settings || !settings->success || !enabled || !enabled->success)
        fail(QStringLiteral("the daemon refused the settings or the enabling"));
    if (!watch.wait())
        fail(QStringLiteral("the daemon never read protected:\n") + story.diagnostics());

    // (b) A bare client of the notice feed: the same signed long poll, held, woken by a notice,
    // then one Notify call.
    const QString deviceId = QStringLiteral("dev-yardstick");
    const QByteArray secret = QByteArray(32, 'k');
    story.service.addEnrolledDevice(deviceId);
    story.service.setDeviceSecret(deviceId, secret);
    NoticePolls polls;
    polls.observe(story.service);
    QNetworkAccessManager network;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(story.service.certificates().caCertPem));
    const auto poll = [&](const QString &cursor, const QString &etag) {
        const QByteArray body = QJsonDocument(QJsonObject{{"device_id", deviceId}, {"cursor", cursor}, {"requests_etag", etag},
                                                          {"wait_seconds", 120}})
                                    .toJson(QJsonDocument::Compact);
        HandSigned signedPoll{.deviceId = deviceId.toUtf8(), .secret = secret, .path = "/api/v1/device/notices", .body = body};
        signedPoll.nonce = QUuid::createUuid().toRfc4122().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QNetworkRequest request(QUrl(story.service.publicOrigin() + QStringLiteral("/api/v1/device/notices")));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setTransferTimeout(180000);
        for (const auto &[name, value] : signedPoll.headers())
            request.setRawHeader(name, value);
        return network.post(request, body);
    };
    // The first poll answers at once with the cursor and the requests' tag; the second is held.
    QNetworkReply *first = poll(QString(), QString());
    if (!Story::waitFor([&] { return first->isFinished(); }) || first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        fail(QStringLiteral("the first notice poll failed: ") + QString::fromUtf8(first->readAll()));
    const QJsonObject reply = QJsonDocument::fromJson(first->readAll()).object();
    QNetworkReply *held = poll(reply.value("cursor").toString(), reply.value("requests_etag").toString());
    QObject::connect(held, &QNetworkReply::finished, [&] {
        QDBusMessage notify = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("/org/freedesktop/Notifications"),
                                                             QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        notify.setArguments({QStringLiteral("Velquist Child"), 0u, QString(), notice.value("title").toString(),
                             notice.value("body").toString(), QStringList{"default", "", "VELQUIST_ASK_PARENT", "Ask a parent"},
                             QVariantMap{}, -1});
        QDBusConnection::sessionBus().call(notify);
    });
    if (!Story::waitFor([&] { return polls.oneHeld(story); }))
        fail(QStringLiteral("the bare long poll was not held"));
    const qint64 added = wallMicroseconds();
    story.service.addNotice(deviceId, notice);
    const qint64 notified = firstNotifyAt(story);

    std::printf("round yardstick protect_ms=%.1f seen_ms=0 notify_ms=%.2f\n", msBetween(asked, watch.at()),
                double(notified - added) / 1000);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString mode = application.arguments().value(1);
    if (mode != QLatin1String("story") && mode != QLatin1String("yardstick"))
        fail(QStringLiteral("usage: bench_story story|yardstick"));
    if (const QString why = Story::unavailableReason(); !why.isEmpty())
        fail(why);
    Story story;
    if (!story.setUp())
        fail(story.failure());
    if (mode == QLatin1String("story"))
        storyRound(story);
    else
        yardstickRound(story);
    // The shared services are never torn down (as in the program): leave without destructors.
    std::fflush(nullptr);
    ::_exit(0);
}
