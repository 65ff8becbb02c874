/*
 * Checks the home screen's list of recently blocked sites. A test usually writes a
 * BlockNoticeState into the defaults, then launches and enrolls, because the feed reads its stored
 * state at start; storing later would leave the list empty. Rows are found by their notice id, and
 * the parts inside a row by object name. The tests cover which parts a row shows for each request
 * status, an ask in flight, and texts and ids that could upset the QML side.
 */
#include "ViewsTestSupport.h"

#include "notices/BlockNoticeState.h"

#include <QColor>
#include <QTcpServer>

#include <atomic>

namespace {

class RecentlyBlockedViewTest : public ViewsFixture {
protected:
    // Times count back from the test clock, so the texts shown do not depend on when the test
    // runs.
    BlockedNotice notice(const QString &id, const QString &title, int minutesAgo, bool ask = true, const QString &body = {})
    {
        return {.id = id, .at = clock.now().addSecs(-60 * minutesAgo), .title = title, .body = body, .ask = ask};
    }

    // A request belongs to a row through its notice id; its own id is derived from that, so one
    // notice can have only one request here.
    ChildUnblockRequest request(const QString &noticeId, const QString &status, const QString &title, const QString &body = {})
    {
        return {.id = "req-" + noticeId, .noticeId = noticeId, .status = status, .createdAt = clock.now().addSecs(-60),
                .updatedAt = clock.now(), .title = title, .body = body};
    }

    // The feed's stored state, read when the application starts.
    void store(const BlockNoticeState &state) { defaults.set(BlockNoticeFeed::defaultsKey, state.toJson()); }

    void showSection()
    {
        // The scroll view's contentItem is the flickable, and the flickable's own contentItem is
        // what moves. The section's position inside the latter is the scroll offset, less 16 to
        // keep a margin above it. Grabbing the window first renders a frame, so pending layout is
        // done before the position is read.
        QQuickItem *section = item("recentlyBlockedSection");
        ASSERT_TRUE(section);
        auto *flickable = item("homeScroll")->property("contentItem").value<QQuickItem *>();
        window()->grabWindow();
        flickable->setProperty("contentY", section->mapToItem(flickable->property("contentItem").value<QQuickItem *>(), QPointF(0, 0)).y() - 16);
        settle();
    }

    QQuickItem *row(const QString &noticeId) const
    {
        // Gives null when no row has this id, which inRow() passes on.
        for (QQuickItem *candidate : itemsNamed(window()->contentItem(), "blockedEntryRow")) {
            if (candidate->property("noticeId").toString() == noticeId)
                return candidate;
        }
        return nullptr;
    }

    // The shown item of this name inside one row.
    QQuickItem *inRow(const QString &noticeId, const QString &name) const
    {
        QQuickItem *r = row(noticeId);
        if (!r)
            return nullptr;
        // A row may hold parts that are present but hidden. Only a visible one counts, so null
        // means "not shown", whether the part is missing or merely hidden.
        for (QQuickItem *child : itemsNamed(r, name)) {
            if (child->isVisible())
                return child;
        }
        return nullptr;
    }
};

TEST_F(RecentlyBlockedViewTest, NoRowsShowNoTitle)
{
    launch();
    enroll();
    EXPECT_FALSE(find("recentlyBlockedTitle"));
    EXPECT_FALSE(find("recentlyBlockedSection"));
}

TEST_F(RecentlyBlockedViewTest, RowsShowRequestsMessagesAndTheAskControl)
{
    BlockNoticeState state;
    // The notices run from newest to oldest. The last one does not allow asking, and the first
    // carries a tag in its body that must stay plain text.
    state.notices = {notice("n1", "games.example was blocked", 2, true, "Your family's settings block games. <b>Ask</b> if you need it."),
                     notice("n2", "videos.example was blocked", 30),
                     notice("n3", "chat.example was blocked", 60),
                     notice("n4", "shop.example was blocked", 90),
                     notice("n5", "news.example was blocked", 120),
                     notice("n6", "ads.example was blocked", 200, false)};
    // One request for each of four statuses; n1 and n6 have none.
    state.requests = {request("n2", "allowed", "A parent allowed videos.example", "You can open it now."),
                      request("n3", "declined", "A parent said no to chat.example"),
                      request("n4", "pending", "Waiting for a parent"),
                      request("n5", "expired", "Your request expired", "You can ask again.")};
    store(state);
    launch();
    enroll();
    // Asks while the device cannot ask leave a message at once; it shows only where asking is still open.
    feed->ask("n2");
    feed->ask("n5");
    settle();

    ASSERT_TRUE(find("recentlyBlockedTitle"));
    EXPECT_EQ(text("recentlyBlockedTitle"), "Recently blocked");
    ASSERT_EQ(feed->entries().size(), 6);
    const QList<QQuickItem *> rows = itemsNamed(window()->contentItem(), "blockedEntryRow");
    ASSERT_EQ(rows.size(), 6);

    // Dividers between rows only.
    int dividers = 0;
    for (QQuickItem *divider : itemsNamed(window()->contentItem(), "blockedEntryDivider"))
        dividers += divider->isVisible() ? 1 : 0;
    // Six rows have five gaps, so the divider of one row must be hidden.
    EXPECT_EQ(dividers, 5);

    // An empty colour means that the row shows no request title at all.
    struct Case {
        QString id;
        std::optional<QColor> requestColour;
        bool message;
        bool askButton;
    };
    const QColor green = QColor::fromRgbF(0.204f, 0.780f, 0.349f);
    const QColor orange = QColor::fromRgbF(1.0f, 0.584f, 0.0f);
    const QColor secondary = QColor::fromRgbF(0, 0, 0, 0.5f);
    // For n2 the request was allowed, so the ask made above leaves no message and no button. For
    // n5 it expired: asking is open again, and the message and the button both show. n6 has
    // neither request nor button because its notice does not allow asking.
    const Case cases[] = {
        {"n1", std::nullopt, false, true},
        {"n2", green, false, false},
        {"n3", orange, false, false},
        {"n4", secondary, false, false},
        {"n5", secondary, true, true},
        {"n6", std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        QQuickItem *title = inRow(c.id, "requestTitle");
        EXPECT_EQ(title != nullptr, c.requestColour.has_value());
        if (title && c.requestColour) {
            // Compared as 8-bit values, since colours built from floats can differ slightly in
            // their finer digits.
            EXPECT_EQ(title->property("color").value<QColor>().rgba(), c.requestColour->rgba());
        }
        EXPECT_EQ(inRow(c.id, "askMessage") != nullptr, c.message);
        EXPECT_EQ(inRow(c.id, "askParentButton") != nullptr, c.askButton);
        // The asks above failed at once, so none is still in flight.
        EXPECT_FALSE(inRow(c.id, "askProgress"));
    }
    EXPECT_EQ(text(inRow("n5", "askMessage")), "Couldn't ask right now. Try again later.");
    EXPECT_EQ(text(inRow("n1", "noticeBody")), "Your family's settings block games. <b>Ask</b> if you need it.");
    EXPECT_EQ(inRow("n1", "noticeBody")->property("textFormat").toInt(), int(Qt::PlainText));
    // n1 was blocked 2 minutes ago, hence 120 seconds; the time follows the local zone and the
    // locale's short format.
    EXPECT_EQ(text(inRow("n1", "noticeTime")), QLocale().toString(clock.now().addSecs(-120).toLocalTime().time(), QLocale::ShortFormat));
    // Each row holds its lines and ends where the next begins.
    for (QQuickItem *r : rows) {
        SCOPED_TRACE(r->property("noticeId").toString().toStdString());
        // A row squeezed below its implicit height would cut off its last line.
        EXPECT_EQ(r->height(), r->implicitHeight());
        EXPECT_LE(r->y() + r->height(), r->parentItem()->height());
        for (QQuickItem *line : r->childItems()) {
            if (line->isVisible()) {
                EXPECT_LE(line->y() + line->height(), r->height()) << line->objectName().toStdString();
            }
        }
    }
    showSection();
    saveScreenshot("home-recently-blocked");
}

TEST_F(RecentlyBlockedViewTest, AnAskInFlightShowsProgressInsteadOfTheButton)
{
    // A service that accepts and never answers keeps the ask in flight.
    QTcpServer silent;
    // The system completes connections to a listening socket by itself, but nothing here ever
    // reads from them, so the request gets neither an answer nor a refusal.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // The port is chosen by the system, and the address has to be in the defaults before the
    // launch.
    defaults.set(QStringLiteral("com.velquist.apiBaseURL"), QStringLiteral("https://127.0.0.1:%1/api/v1").arg(silent.serverPort()));
    BlockNoticeState state;
    state.notices = {notice("n1", "games.example was blocked", 2), notice("n2", "videos.example was blocked", 5)};
    store(state);
    launch();
    enroll();
    // The device needs more than enrollment before it can ask: in the test above, which sets
    // neither a secret nor the upgraded state, asks fail at once.
    ASSERT_TRUE(keychainService.setSecret(QByteArray(32, 'k')));
    // Qualified because the local BlockNoticeState hides the fixture's `state`.
    AppStateTestAccess::setUpgradeState(*ViewsFixture::state, QStringLiteral("upgraded"));

    QQuickItem *button = inRow("n1", "askParentButton");
    ASSERT_TRUE(button);
    // Emits the button's signal directly, so the row need not be scrolled into view first.
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_TRUE(feed->asking().contains("n1"));
    EXPECT_TRUE(inRow("n1", "askProgress"));
    EXPECT_FALSE(inRow("n1", "askParentButton"));
    // Progress belongs to one notice; the other row can still ask.
    EXPECT_TRUE(inRow("n2", "askParentButton"));
    showSection();
    saveScreenshot("home-recently-blocked-asking");
}

// What QML warns of while a test runs.
QStringList qmlWarnings;
// Qt takes a plain function as its message handler, so the warnings go into a list outside the
// test. Only warnings that name a QML file are kept; other messages are dropped while this handler
// is installed.
void recordWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString file = QString::fromUtf8(context.file ? context.file : "");
    if (type == QtWarningMsg && (file.endsWith(".qml") || message.contains(".qml")))
        qmlWarnings.append(message);
}

TEST_F(RecentlyBlockedViewTest, TextsAreShownAsSentWhateverTheirIdsAndLengths)
{
    const QString longTitle = QStringLiteral("a-very-long-site-name-that-keeps-going.videos-and-games.example and "
                                             "its-companion-cdn.example were blocked by your family's settings");
    // Over a million characters, far more than a text item should have to lay out.
    const QString hugeBody = QStringLiteral("Blocked. ") + QString(1'200'000, QLatin1Char('x'));
    BlockNoticeState state;
    state.notices = {notice("long", longTitle, 1, true, "A short body."),
                     notice("huge", "huge.example was blocked", 2, true, hugeBody),
                     // Ids that a plain JavaScript object would find on its prototype.
                     notice("toString", "one.example was blocked", 3),
                     notice("constructor", "two.example was blocked", 4),
                     notice("__proto__", "three.example was blocked", 5)};
    store(state);
    qmlWarnings.clear();
    // Installed before the launch so that warnings given while the screens are built are caught
    // too.
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    launch();
    enroll();
    feed->ask("constructor"); // not ready: the message shows at once
    settle();

    // A lookup in a plain object would find inherited members under these names and take them for
    // messages, although nobody has asked for these two.
    for (const char *id : {"toString", "__proto__"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(row(id));
        EXPECT_FALSE(inRow(id, "askMessage"));
        EXPECT_TRUE(inRow(id, "askParentButton"));
    }
    ASSERT_TRUE(inRow("constructor", "askMessage"));
    EXPECT_EQ(text(inRow("constructor", "askMessage")), "Couldn't ask right now. Try again later.");

    // The title wraps like the other texts; the huge body is shown cut.
    QQuickItem *title = inRow("long", "noticeTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(text(title), longTitle);
    EXPECT_GT(title->property("lineCount").toInt(), 1);
    EXPECT_FALSE(title->property("truncated").toBool());
    const QString shownBody = text(inRow("huge", "noticeBody"));
    // 2000 characters of the body plus the ellipsis. Taking off that last character must leave an
    // exact beginning of the original.
    EXPECT_EQ(shownBody.size(), 2001);
    EXPECT_TRUE(hugeBody.startsWith(shownBody.chopped(1)));
    EXPECT_TRUE(shownBody.endsWith(QChar(0x2026)));
    showSection();
    // The earlier handler is put back before the result is judged, and the warnings collected so
    // far stay in the list.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join('\n').toStdString();
    saveScreenshot("home-recently-blocked-long-texts");

    // A row stays while its notice stays: a new message does not build it again.
    QQuickItem *before = row("long");
    feed->ask("long");
    settle();
    // Compares the item itself, not its contents: a rebuilt row would look the same but be another
    // object.
    EXPECT_EQ(row("long"), before);
    EXPECT_TRUE(inRow("long", "askMessage"));
}

} // namespace
