// The bookkeeping of shown notifications on its own: which signals count as the child's response,
// and what an earlier run's ids are worth once the server is known.
#include "platform/NotificationTexts.h"
#include "platform/ShownNotifications.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const NotificationServerIdentity server{"bus-1", ":1.7"};
const QStringList defaultOnly{"default"};
const QStringList withAsk{"default", "VELQUIST_ASK_PARENT"};

TEST(ShownNotifications, OnlyTheServerAndOnlyOfferedActionsAreHeard)
{
    ShownNotifications shown(nullptr);
    shown.serverIs(server);
    shown.shown({"askable", 1, "Blocked", withAsk});
    shown.shown({"plain", 2, "Blocked too", defaultOnly});
    // An ask's outcome replaces the askable notification and offers no ask.
    shown.shown({"outcome", 3, "Blocked", withAsk});
    shown.shown({"outcome", 3, "Blocked", defaultOnly});
    // So does a parent's decision, posted under the notice's identifier.
    shown.shown({"decided", 4, "Blocked", withAsk});
    shown.shown({"decided", 4, "A parent allowed it", defaultOnly});

    struct Case {
        const char *name;
        QString sender;
        uint id;
        QString key;
        QString heardFrom; // empty: not heard
    };
    const Case cases[] = {
        {"ask on an askable notice", ":1.7", 1, "VELQUIST_ASK_PARENT", "askable"},
        {"tap on an askable notice", ":1.7", 1, "default", "askable"},
        {"ask on a notice not askable", ":1.7", 2, "VELQUIST_ASK_PARENT", ""},
        {"tap on a notice not askable", ":1.7", 2, "default", "plain"},
        {"ask on an outcome", ":1.7", 3, "VELQUIST_ASK_PARENT", ""},
        {"tap on an outcome", ":1.7", 3, "default", "outcome"},
        {"ask on a decision", ":1.7", 4, "VELQUIST_ASK_PARENT", ""},
        {"tap on a decision", ":1.7", 4, "default", "decided"},
        {"an action never offered", ":1.7", 1, "open-url", ""},
        {"an id never shown", ":1.7", 9, "default", ""},
        {"another sender", ":1.8", 1, "VELQUIST_ASK_PARENT", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = shown.response(c.sender, c.id, c.key);
        EXPECT_EQ(response ? response->identifier : QString(), c.heardFrom);
    }
    EXPECT_EQ(shown.response(":1.7", 1, "default")->title, "Blocked");
}

TEST(ShownNotifications, IdsOutliveARunOnlyWithTheServerThatIssuedThem)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath("defaults.ini"));
    {
        ShownNotifications first(&defaults);
        first.serverIs(server);
        first.shown({"n1", 4, "Blocked", withAsk});
        first.shown({"n2", 5, "Allowed", defaultOnly});
        first.closed(5);
    }
    {
        // The same server still owns the name: replacing and asking work on.
        ShownNotifications next(&defaults);
        EXPECT_EQ(next.idFor("n1"), 0u) << "nothing is used before the server is known";
        EXPECT_TRUE(next.takeAll().isEmpty());
        next.serverIs(server);
        EXPECT_EQ(next.idFor("n1"), 4u);
        EXPECT_EQ(next.idFor("n2"), 0u);
        EXPECT_EQ(next.response(":1.7", 4, "VELQUIST_ASK_PARENT")->identifier, "n1");
    }
    for (const NotificationServerIdentity &other : {NotificationServerIdentity{"bus-1", ":1.9"}, NotificationServerIdentity{"bus-2", ":1.7"}}) {
        SCOPED_TRACE(other.busId.toStdString() + other.owner.toStdString());
        ShownNotifications next(&defaults);
        next.serverIs(other);
        EXPECT_EQ(next.idFor("n1"), 0u);
        EXPECT_FALSE(next.response(other.owner, 4, "default"));
        // Back on the first server for the next round: the stored ids are gone for good.
        next.serverIs(server);
        EXPECT_EQ(next.idFor("n1"), 0u);
        ShownNotifications again(&defaults);
        again.serverIs(server);
        again.shown({"n1", 4, "Blocked", withAsk});
    }

    ShownNotifications last(&defaults);
    last.serverIs(server);
    EXPECT_EQ(last.takeAll(), QList<uint>{4});
    EXPECT_FALSE(defaults.contains(ShownNotifications::defaultsKey));

    // A damaged store reads as nothing shown.
    defaults.set(ShownNotifications::defaultsKey, QByteArray("{\"busId\":\"bus-1\",\"owner\":\":1.7\",\"shown\":[{\"id\":-3}]"));
    ShownNotifications damaged(&defaults);
    damaged.serverIs(server);
    EXPECT_TRUE(damaged.takeAll().isEmpty());
}

TEST(ShownNotifications, AServerThatNeverClosesCannotGrowTheList)
{
    ShownNotifications shown(nullptr);
    shown.serverIs(server);
    for (uint id = 1; id <= ShownNotifications::maxShown + 10; ++id)
        shown.shown({QString::number(id), id, "t", defaultOnly});
    EXPECT_EQ(shown.takeAll().size(), ShownNotifications::maxShown);
}

TEST(NotificationTexts, WhatTheBusCannotCarryIsReplacedAndTheRestSent)
{
    const QString withNul = QStringLiteral("x") + QChar(0) + QStringLiteral("<b>y</b>");
    EXPECT_EQ(NotificationTexts::title(withNul), QStringLiteral("x\uFFFD<b>y</b>"));
    EXPECT_EQ(NotificationTexts::body(withNul, false), QStringLiteral("x\uFFFD<b>y</b>"));
    // A markup server, and one whose capabilities are unknown, get the markup escaped.
    EXPECT_EQ(NotificationTexts::body(withNul, true), QStringLiteral("x\uFFFD&lt;b&gt;y&lt;/b&gt;"));
    EXPECT_EQ(NotificationTexts::body(withNul, std::nullopt), QStringLiteral("x\uFFFD&lt;b&gt;y&lt;/b&gt;"));
    // A lone surrogate is replaced; a pair stays.
    const QString lone = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b😀");
    EXPECT_EQ(NotificationTexts::title(lone), QStringLiteral("a\uFFFDb😀"));
}

} // namespace
