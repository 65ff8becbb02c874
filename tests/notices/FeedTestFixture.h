#pragma once

// The notice feed against the fake service over HTTPS, on manual timers: an enrolled and upgraded
// device holding its secret, the real API client, and a notifier that records what is posted.

#include "../core/FlowTestFixture.h"
#include "notices/BlockNoticeFeed.h"

#include <QJsonArray>

struct RecordingNotifier : NoticeNotifier {
    struct Post {
        QString identifier, title, body;
        bool askable;
    };
    int authorizations = 0;
    std::vector<Post> posts;
    void requestAuthorization() override { ++authorizations; }
    void post(const QString &identifier, const QString &title, const QString &body, bool askable) override
    {
        posts.push_back({identifier, title, body, askable});
    }
};

class FeedTest : public FlowTest {
protected:
    static inline const QString deviceId = QStringLiteral("4D2C61AA-7E0B-4C55-9A1F-0D3E2B8C5F10");
    static inline const QByteArray noticesPath = "/api/v1/device/notices";
    static inline const QByteArray askPath = "/api/v1/device/unblock-requests";

    void SetUp() override
    {
        FlowTest::SetUp();
        server.addEnrolledDevice(deviceId);
        server.setDeviceSecret(deviceId, secret);
        // Quiet polls are answered at once unless a test holds them.
        server.setNoticeWaitScale(0);
        ASSERT_TRUE(keychainService.setSecret(secret));
    }

    // An application state enrolled with the service in the given upgrade state.
    void makeDevice(const QString &upgradeState = QStringLiteral("upgraded"))
    {
        state = makeEnrolledState(deviceId, upgradeState);
    }

    std::unique_ptr<BlockNoticeFeed> makeFeed()
    {
        return std::make_unique<BlockNoticeFeed>(BlockNoticeFeed::Services{*state, keychainService, *network, *defaults, timers, clock},
                                                 &notifier);
    }

    // Fires what is due now; true when that sent a poll.
    bool pollsNow(BlockNoticeFeed &feed, double seconds = 0)
    {
        timers.advance(seconds);
        return feed.isPollInFlight();
    }

    // Waits until the poll in flight was answered and handled.
    void finishPoll(BlockNoticeFeed &feed) { ASSERT_TRUE(waitFor([&] { return !feed.isPollInFlight(); })); }

    std::vector<QJsonObject> bodiesTo(const QByteArray &path) const
    {
        std::vector<QJsonObject> bodies;
        for (const auto &request : requestsTo(path))
            bodies.push_back(QJsonDocument::fromJson(request.body).object());
        return bodies;
    }

    const QByteArray secret = QByteArray(32, 's');
    std::unique_ptr<AppState> state;
    RecordingNotifier notifier;
};
