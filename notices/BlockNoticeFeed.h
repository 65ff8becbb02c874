#pragma once

// The long-poll feed of blocked-site notices and the child's asks to a parent. While the device is
// enrolled, upgraded to signed requests and holding its secret, it long-polls the service, merges
// each accepted reply into the stored notice state, publishes the rows the views and the status
// menu show, and posts a user notification for each new notice and fresh decision.
//
// What the views and the status menu use:
//  - entries(), askAvailable(), messages(), asking(): the published state, each with a change signal;
//  - showsAsk(entry): whether a row offers "Ask a parent";
//  - ask(noticeID, completion): sends an ask; false when one for that notice is in flight;
//  - notice(id): a stored notice, whatever its age.
// QML sees the rows through `rows`, a list model kept by notice id, and asks through ask().

#include "core/AppStateForwards.h"
#include "core/NetworkService.h"
#include "notices/BlockNotice.h"
#include "notices/BlockNoticeState.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class AppState;
class Clock;
class KeychainService;
class TimerFactory;
class UserDefaults;
class RecentlyBlockedRows;

// What the feed asks of the user notifications.
class NoticeNotifier {
public:
    virtual ~NoticeNotifier() = default;
    virtual void requestAuthorization() = 0;
    virtual void post(const QString &identifier, const QString &title, const QString &body, bool askable) = 0;
};

class BlockNoticeFeed final : public QObject, public NoticeFeedControl {
    Q_OBJECT
    // The rows as the views list them, kept by notice id (a RecentlyBlockedRows).
    Q_PROPERTY(QObject *rows READ rowModel CONSTANT)
    Q_PROPERTY(bool askAvailable READ askAvailable NOTIFY askAvailableChanged)

public:
    static inline const QString defaultsKey = QStringLiteral("com.velquist.blockNotices");
    static constexpr double notReadyRecheck = 60;
    static constexpr qint64 pollWaitSeconds = 120;
    static constexpr double encodingFailureWait = 1800;

    using AskCompletion = std::function<void(const AskOutcome &)>;

    struct Services {
        AppState &appState;
        KeychainService &keychain;
        NetworkService &network;
        UserDefaults &defaults;
        TimerFactory &timers;
        Clock &clock;
    };

    // `notifier` may be null (nothing is posted); the composition root passes the one manager.
    BlockNoticeFeed(Services services, NoticeNotifier *notifier, QObject *parent = nullptr);
    ~BlockNoticeFeed() override;

    static BlockNoticeFeed &shared();

    // Published state.
    const QList<BlockedEntry> &entries() const { return m_entries; }
    bool askAvailable() const { return m_askAvailable; }
    const QHash<QString, QString> &messages() const { return m_messages; }
    const QSet<QString> &asking() const { return m_asking; }

    // The poll loop.
    void start() override;
    void pollSoon() override;
    void stop() override;
    void reset() override;
    bool isRunning() const { return m_running; }
    // A long poll was sent and its reply has not been handled yet.
    bool isPollInFlight() const { return m_inFlight.has_value(); }

    // Asking a parent. The completion runs on the main thread: at once when the device is not
    // ready, otherwise when the ask ended; never when this returns false or the enrollment was
    // cleared meanwhile.
    bool ask(const QString &noticeID, AskCompletion completion);
    Q_INVOKABLE bool ask(const QString &noticeID) { return ask(noticeID, {}); }
    bool showsAsk(const BlockedEntry &entry) const;
    std::optional<BlockedNotice> notice(const QString &id) const;

    // The stored state as the feed holds it (tests and the fuzz targets read it).
    const BlockNoticeState &state() const { return m_state; }

signals:
    void entriesChanged();
    void askAvailableChanged();
    void messagesChanged();
    void askingChanged();

private:
    void loadState();
    void saveState();
    void schedulePoll(double seconds);
    void poll(quint64 generation);
    void pollFinished(std::optional<int> status, const std::optional<QByteArray> &body,
                      const std::optional<QString> &retryAfter);
    void handle(const FeedOutcome &outcome);
    std::optional<QString> readyDeviceID() const;
    void sendAsk(const QString &noticeID, const QString &deviceID, bool retried, AskCompletion completion);
    void finishAsk(const QString &noticeID, const AskOutcome &outcome, const AskCompletion &completion);
    void refreshEntries();

    void setEntries(QList<BlockedEntry> entries);
    void setAskAvailable(bool value);
    void setMessage(const QString &noticeID, const QString &message);
    void setAsking(QSet<QString> asking);

    QObject *rowModel();

    Services m_services;
    NoticeNotifier *m_notifier;

    // Published.
    QList<BlockedEntry> m_entries;
    bool m_askAvailable = true;
    QHash<QString, QString> m_messages;
    QSet<QString> m_asking;
    RecentlyBlockedRows *m_rows = nullptr; // made when a view first asks for it

    BlockNoticeState m_state;
    BlockNoticePoller m_poller;
    bool m_running = false;
    quint64 m_generation = 0;
    // Set while a poll's reply is awaited, also when nothing could be sent (its completion still
    // comes); holds the task so that stop() can cancel it.
    std::optional<NetworkService::DataTask> m_inFlight;
    // The one pending poll: a scheduled poll runs only while its number is the latest.
    quint64 m_scheduled = 0;
    bool m_authorizationRequested = false;
    // Advanced by reset(): an ask answered after the enrollment was cleared changes nothing.
    quint64 m_askEpoch = 0;
};
