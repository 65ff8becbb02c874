#include "ViewsTestSupport.h"

#include <QMenu>

namespace {

class StatusMenuTest : public ViewsFixture {
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        launch();
    }

    QMenu *menu() const { return scene->appDelegate().statusItem()->contextMenu(); }

    // The menu as it shows when opened: rebuilt just before. Separators read "---", disabled
    // items are marked "(off)", indented ones start with two blanks, key equivalents follow a tab.
    QStringList openMenu() const
    {
        emit menu()->aboutToShow();
        QStringList lines;
        for (const QAction *item : menu()->actions()) {
            if (item->isSeparator()) {
                lines.append(QStringLiteral("---"));
                continue;
            }
            QString line = item->text();
            if (!item->shortcut().isEmpty())
                line += QStringLiteral("\t") + item->shortcut().toString();
            if (!item->isEnabled())
                line += QStringLiteral(" (off)");
            lines.append(line);
        }
        return lines;
    }

    void saveMenuScreenshot(const QString &name) const
    {
        menu()->popup(QPoint(0, 0));
        settle();
        const QPixmap picture = menu()->grab();
        EXPECT_FALSE(picture.isNull());
        picture.save(screenshotPath(name));
        menu()->hide();
        settle();
    }
};

TEST_F(StatusMenuTest, ItemsOrderAndKeyEquivalentsWithoutBlockedSites)
{
    ASSERT_TRUE(scene->appDelegate().statusItem());
    EXPECT_FALSE(scene->appDelegate().statusItem()->icon().isNull());
    const QStringList before = {"Velquist Child (off)", "Server: Disconnected (off)", "DNS Filter: Not Configured (off)",
                                "---", "Show Window\tCtrl+S", "Refresh Status\tCtrl+R", "Check In Now", "---",
                                "Background Services: Stopped (off)", "---", "Quit Velquist\tCtrl+Q"};
    EXPECT_EQ(openMenu(), before);
    saveMenuScreenshot("status-menu-not-enrolled");

    // Each opening reads the state anew.
    enroll();
    AppStateTestAccess::setIsConnectedToServer(*state, true);
    AppStateTestAccess::setIsDoHValid(*state, true);
    const QStringList after = openMenu();
    EXPECT_EQ(after.mid(1, 2), QStringList({"Server: Connected (off)", "DNS Filter: Active (off)"}));
    EXPECT_EQ(after.at(8), "Background Services: Running (off)");
    saveMenuScreenshot("status-menu-enrolled");

    // Its actions: showing the window and checking in.
    diagnostics.clear();
    for (QAction *item : menu()->actions()) {
        if (item->text() == QLatin1String("Check In Now"))
            item->trigger();
    }
    EXPECT_TRUE(diagnostics.anyContains("BackgroundService: Performing checkin"));
}

} // namespace
