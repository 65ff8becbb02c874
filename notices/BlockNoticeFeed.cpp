/*
 * Keeps one long poll going and runs the asks beside it. schedulePoll() arms a timer, poll() sends
 * the signed request, and pollFinished() classifies the reply, lets handle() merge it and arms the
 * next timer with the poller's wait. Three counters turn late callbacks away: m_scheduled for
 * timers, m_generation for poll replies, m_askEpoch for ask replies. Feed replies and ask results
 * both change m_state, after which the rows are rebuilt from it.
 */
#include "notices/BlockNoticeFeed.h"

#include "core/AppState.h"
#include "core/KeychainService.h"
#include "notices/NotificationManager.h"
#include "notices/RecentlyBlockedRows.h"
#include "platform/Diagnostics.h"
#include "platform/Timers.h"
#include "platform/UserDefaults.h"
#include "shared/LogText.h"

#include <QNetworkReply>
#include <QPointer>

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("[BlockNotice] ") + text);
}

} // namespace

BlockNoticeFeed::BlockNoticeFeed(Services services, NoticeNotifier *notifier, QObject *parent)
    : QObject(parent), m_services(services), m_notifier(notifier)
{
    loadState();
    // Stored notices are listed before the first poll. The field is set directly because nothing
    // can be connected to the signal yet.
    m_entries = m_state.entries(m_services.clock.now());
}

BlockNoticeFeed::~BlockNoticeFeed() = default;

BlockNoticeFeed &BlockNoticeFeed::shared()
{
    // Created on the first call and not deleted, so it takes no part in static destruction at
    // exit. The manager and the feed refer to each other, so the manager learns of the feed only
    // once it is built.
    static BlockNoticeFeed *instance = [] {
        auto *feed = new BlockNoticeFeed({AppState::shared(), KeychainService::shared(), NetworkService::shared(),
                                          UserDefaults::standard(), TimerFactory::production(), Clock::system()},
                                         &NotificationManager::shared());
        NotificationManager::shared().setFeed(feed);
        return feed;
    }();
    return *instance;
}

// ---- stored state ------------------------------------------------------------------------------

void BlockNoticeFeed::loadState()
{
    // Absent or unreadable data leaves the empty state; the next save replaces it.
    const std::optional<QByteArray> stored = m_services.defaults.data(defaultsKey);
    if (!stored)
        return;
    if (std::optional<BlockNoticeState> state = BlockNoticeState::fromJson(*stored))
        m_state = std::move(*state);
}

void BlockNoticeFeed::saveState()
{
    if (const UserDefaults::Write write = m_services.defaults.set(defaultsKey, m_state.toJson()); !write.ok())
        log(write.failureText());
}

// ---- the poll loop -----------------------------------------------------------------------------

void BlockNoticeFeed::start()
{
    if (m_running)
        return;
    m_running = true;
    ++m_generation;
    schedulePoll(0);
}

void BlockNoticeFeed::pollSoon()
{
    // While a poll is in flight its reply will schedule the next one. Otherwise this replaces a
    // pending wait, such as a 600 s back-off; the back-off ladder itself stays where it is.
    if (m_running && !m_inFlight)
        schedulePoll(0);
}

void BlockNoticeFeed::schedulePoll(double seconds)
{
    // Older timers are not cancelled; they fire and find their number outdated. If a 60 s recheck
    // holds number 4 and pollSoon() takes 5, the recheck does nothing when it fires.
    const quint64 serial = ++m_scheduled;
    const quint64 generation = m_generation;
    QPointer<BlockNoticeFeed> self(this);
    m_services.timers.scheduleOnce(qMax(0.0, seconds), this, [self, serial, generation] {
        if (self && self->m_scheduled == serial)
            self->poll(generation);
    });
}

std::optional<QString> BlockNoticeFeed::readyDeviceID() const
{
    const AppState &appState = m_services.appState;
    if (!appState.isEnrolled() || appState.deviceID().isEmpty() || appState.upgradeState() != QStringLiteral("upgraded"))
        return std::nullopt;
    // Only the presence of the secret matters here. The keychain is read last, so a device that is
    // not enrolled or upgraded causes no keychain access.
    if (!m_services.keychain.getSecret())
        return std::nullopt;
    return appState.deviceID();
}

void BlockNoticeFeed::poll(quint64 generation)
{
    if (!m_running || generation != m_generation || m_inFlight)
        return;
    const std::optional<QString> deviceID = readyDeviceID();
    if (!deviceID) {
        // The loop goes on while the device is not ready, so an enrollment completed later is
        // noticed within about 60 seconds even if pollSoon() is not called.
        schedulePoll(notReadyRecheck);
        return;
    }
    // Permission is requested at the first poll of a ready device, once for this object; reset()
    // leaves the flag set, so a new enrollment does not ask again.
    if (!m_authorizationRequested) {
        m_authorizationRequested = true;
        if (m_notifier)
            m_notifier->requestAuthorization();
    }
    const QByteArray body = BlockNoticeFeedRequest{.deviceId = *deviceID,
                                                   .cursor = m_state.cursor,
                                                   .requestsEtag = m_state.requestsEtag,
                                                   .waitSeconds = pollWaitSeconds}
                                .toJson();
    QPointer<BlockNoticeFeed> self(this);
    // The callback has to run after this assignment. If it ran inside the call, the reset in
    // pollFinished() would come first, m_inFlight would then stay set, and poll() would return
    // early until stop().
    m_inFlight = m_services.network.postSignedNoticeRoute(
        QStringLiteral("/device/notices"), *deviceID, body, true,
        [self, generation](std::optional<int> status, std::optional<QByteArray> body, std::optional<QString> retryAfter) {
            // A reply to a stopped or restarted loop is never used.
            if (!self || generation != self->m_generation)
                return;
            self->pollFinished(status, body, retryAfter);
        });
}

void BlockNoticeFeed::pollFinished(std::optional<int> status, const std::optional<QByteArray> &body,
                                   const std::optional<QString> &retryAfter)
{
    // Cleared before the next poll is scheduled, because poll() returns while it is set.
    m_inFlight.reset();
    const FeedOutcome outcome = BlockNotice::classifyFeed(status, body, retryAfter);
    handle(outcome);
    // delay() also advances the back-off, so it is called once for each outcome.
    schedulePoll(m_poller.delay(outcome));
}

void BlockNoticeFeed::handle(const FeedOutcome &outcome)
{
    using Kind = FeedOutcome::Kind;
    switch (outcome.kind) {
    case Kind::ok: {
        // Set before the alerts are posted, since the askable flag below reads it: the first good
        // reply after a pause already offers asking.
        setAskAvailable(true);
        const QDateTime now = m_services.clock.now();
        // apply() also records what it returns as alerted. Saving that before posting means that
        // an exit in between loses a notification instead of repeating it at the next launch.
        const QList<BlockNoticeAlert> alerts = m_state.apply(*outcome.response, now);
        saveState();
        setEntries(m_state.entries(now));
        if (m_notifier) {
            for (const BlockNoticeAlert &alert : alerts)
                m_notifier->post(alert.identifier, alert.title, alert.body, alert.askable && m_askAvailable);
        }
        break;
    }
    case Kind::featureOff:
        // Only asking is switched off; the stored notices and rows stay, and the next accepted
        // reply switches it on again.
        setAskAvailable(false);
        log(QStringLiteral("feed unavailable (") + LogText::peer(outcome.code) + QStringLiteral(") — pausing"));
        break;
    case Kind::rateLimited:
        log(QStringLiteral("feed rate-limited; retry in %1s").arg(qint64(outcome.seconds)));
        break;
    case Kind::superseded:
        log(QStringLiteral("superseded by another poll; waiting 30s"));
        break;
    case Kind::badRequest:
        log(QStringLiteral("feed rejected the request (400/413) — backing off"));
        break;
    case Kind::badSignature:
        log(QStringLiteral("feed signature rejected (401)"));
        break;
    case Kind::transient:
        break;
    }
}

void BlockNoticeFeed::stop()
{
    m_running = false;
    // Both counters move before the abort below, because QNetworkReply::abort() emits finished()
    // at once, and a callback run from there must already find its generation outdated.
    ++m_generation;
    ++m_scheduled;
    if (m_inFlight) {
        const NetworkService::DataTask task = *m_inFlight;
        m_inFlight.reset();
        if (task)
            task->abort();
    }
}

void BlockNoticeFeed::reset()
{
    // Stopping first keeps a reply of the old enrollment out of the cleared state. The loop stays
    // stopped until start() is called.
    stop();
    m_state = BlockNoticeState();
    m_poller = BlockNoticePoller();
    // Asks still in flight belong to the enrollment that was cleared.
    ++m_askEpoch;
    m_messages.clear();
    emit messagesChanged();
    setAsking({});
    setAskAvailable(true);
    if (const UserDefaults::Write removal = m_services.defaults.remove(defaultsKey); !removal.ok())
        log(removal.failureText());
    setEntries(m_state.entries(m_services.clock.now()));
}

// ---- asking a parent ---------------------------------------------------------------------------

bool BlockNoticeFeed::ask(const QString &noticeID, AskCompletion completion)
{
    // A repeated ask is the only one refused. Whether the notice may be asked about is not checked
    // here; showsAsk() answers that.
    if (m_asking.contains(noticeID))
        return false;
    const std::optional<QString> deviceID = readyDeviceID();
    if (!deviceID) {
        const AskOutcome outcome{.message = BlockNotice::defaultAskMessage};
        setMessage(noticeID, outcome.message);
        if (completion)
            completion(outcome);
        return true;
    }
    QSet<QString> asking = m_asking;
    asking.insert(noticeID);
    setAsking(std::move(asking));
    sendAsk(noticeID, *deviceID, false, std::move(completion));
    return true;
}

void BlockNoticeFeed::sendAsk(const QString &noticeID, const QString &deviceID, bool retried, AskCompletion completion)
{
    const QByteArray body = AskParentRequest{.deviceId = deviceID, .noticeId = noticeID}.toJson();
    QPointer<BlockNoticeFeed> self(this);
    const quint64 epoch = m_askEpoch;
    // The task is not kept: an ask cannot be cancelled.
    m_services.network.postSignedNoticeRoute(
        QStringLiteral("/device/unblock-requests"), deviceID, body, false,
        [self, epoch, noticeID, deviceID, retried, completion](std::optional<int> status, std::optional<QByteArray> body,
                                                               std::optional<QString>) {
            // stop() does not move this counter, so an ask in flight outlives a stop and restart
            // of the loop.
            if (!self || epoch != self->m_askEpoch)
                return;
            const AskOutcome outcome = BlockNotice::classifyAsk(status, body);
            // At most two requests go out: the second carries retried = true, so another rejected
            // signature ends in finishAsk(). The notice stays in m_asking throughout.
            if (outcome.retryWithFreshSignature && !retried) {
                self->sendAsk(noticeID, deviceID, true, completion);
                return;
            }
            self->finishAsk(noticeID, outcome, completion);
        });
}

void BlockNoticeFeed::finishAsk(const QString &noticeID, const AskOutcome &outcome, const AskCompletion &completion)
{
    QSet<QString> asking = m_asking;
    asking.remove(noticeID);
    setAsking(std::move(asking));
    setMessage(noticeID, outcome.message);
    // Stored before the rows are rebuilt, so the row shows the new request at once and stops
    // offering the ask unless its status is "expired". A request the feed lists for the same
    // notice takes precedence over this one.
    if (outcome.request) {
        m_state.askResults.insert(noticeID, *outcome.request);
        saveState();
    }
    if (outcome.featureOff)
        setAskAvailable(false);
    refreshEntries();
    log(QStringLiteral("ask ") + LogText::peer(noticeID.left(6)) + QStringLiteral("…: ") +
        (outcome.request ? LogText::peer(outcome.request->status) : QStringLiteral("no request")));
    // Runs last, so the completion sees the final rows, message and asking set.
    if (completion)
        completion(outcome);
}

void BlockNoticeFeed::refreshEntries()
{
    setEntries(m_state.entries(m_services.clock.now()));
}

bool BlockNoticeFeed::showsAsk(const BlockedEntry &entry) const
{
    // canAsk was fixed when the row was built, while the other two are read live, so a view has to
    // ask again on askAvailableChanged and askingChanged as well as on entriesChanged.
    return entry.canAsk && m_askAvailable && !m_asking.contains(entry.id());
}

std::optional<BlockedNotice> BlockNoticeFeed::notice(const QString &id) const
{
    for (const BlockedNotice &stored : m_state.notices) {
        if (stored.id == id)
            return stored;
    }
    return std::nullopt;
}

// ---- published state ---------------------------------------------------------------------------

void BlockNoticeFeed::setEntries(QList<BlockedEntry> entries)
{
    m_entries = std::move(entries);
    emit entriesChanged();
}

void BlockNoticeFeed::setAskAvailable(bool value)
{
    // The setters signal even when the value is unchanged, as after each accepted reply, and store
    // it first so that slots read the new one.
    m_askAvailable = value;
    emit askAvailableChanged();
}

void BlockNoticeFeed::setMessage(const QString &noticeID, const QString &message)
{
    m_messages.insert(noticeID, message);
    emit messagesChanged();
}

void BlockNoticeFeed::setAsking(QSet<QString> asking)
{
    m_asking = std::move(asking);
    emit askingChanged();
}

QObject *BlockNoticeFeed::rowModel()
{
    // The property is declared CONSTANT, so the same model is returned each time; as a child of
    // the feed it is deleted with it.
    if (!m_rows)
        m_rows = new RecentlyBlockedRows(*this, this);
    return m_rows;
}
