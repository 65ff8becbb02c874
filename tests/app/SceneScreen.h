#pragma once

// Reading and driving the scene's window and status menu as a person sees them: items found by
// name, their texts, buttons pressed, the menu as it shows when opened, and pictures saved. Shared
// by the view tests (over stand-ins) and the whole-story test (over the production composition).
// Every picture is saved in the light and in the dark appearance. Pictures go to
// VELQUIST_SCREENSHOT_DIR, the build's folder that the including target names, or
// to the folder of that name in the environment (the demo's gallery).

#include "app/VelquistChildMacApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <functional>

class SceneScreen {
public:
    virtual ~SceneScreen() = default;

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    QQuickWindow *window() const { return sceneApp().sceneWindow(); }

    // The shown item (or popup) of this name in the window; null when there is none.
    QObject *find(const QString &name) const
    {
        const QList<QObject *> objects = window()->findChildren<QObject *>(name);
        for (QObject *object : objects) {
            auto *item = qobject_cast<QQuickItem *>(object);
            if (item ? item->isVisible() : object->property("visible").toBool())
                return object;
        }
        return nullptr;
    }

    QQuickItem *item(const QString &name) const { return qobject_cast<QQuickItem *>(find(name)); }

    // Items of this name below `root`, shown or not, in the visual tree (where a repeater's rows live).
    static QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *child : root->childItems()) {
            if (child->objectName() == name)
                found.append(child);
            found.append(itemsNamed(child, name));
        }
        return found;
    }

    static QString text(const QObject *item) { return item ? item->property("text").toString() : QStringLiteral("<none>"); }
    QString text(const QString &name) const { return text(find(name)); }

    // The value shown on the home screen's status card of this name.
    QString cardValue(const QString &card) const
    {
        QObject *found = find(card);
        return found ? text(found->findChild<QObject *>("statusValue")) : QStringLiteral("<none>");
    }

    // Presses a button as a click would: its clicked signal.
    void press(const QString &name)
    {
        QQuickItem *button = item(name);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
        settle();
    }

    void scrollToTop(const QString &name) const
    {
        if (QQuickItem *scroll = item(name))
            scroll->property("contentItem").value<QQuickItem *>()->setProperty("contentY", 0);
        settle();
    }

    // Scrolls the scroll view of this name to its end, so that a picture shows the rest.
    void scrollToEnd(const QString &name) const
    {
        QQuickItem *scroll = item(name);
        ASSERT_TRUE(scroll) << name.toStdString();
        auto *flickable = scroll->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(flickable);
        settle();
        window()->grabWindow(); // lays out what changed, so the content height is current
        flickable->setProperty("contentY", qMax(0.0, flickable->property("contentHeight").toReal() - flickable->height()));
        settle();
    }

    // Whether the scroll view of this name shows its vertical indicator now, unscrolled.
    bool showsScrollIndicator(const QString &name) const
    {
        QQuickItem *scroll = item(name);
        EXPECT_TRUE(scroll) << name.toStdString();
        return scroll && showsScrollIndicator(scroll);
    }

    static bool showsScrollIndicator(QQuickItem *scroll)
    {
        settle();
        scroll->window()->grabWindow(); // lays out what changed, so the sizes are current
        for (QQuickItem *child : scroll->childItems()) {
            if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == Qt::Vertical)
                return child->isVisible() && child->opacity() > 0 && child->width() > 0;
        }
        return false;
    }

    // Where an item sits in the content of the scroll view of this name.
    QPointF positionInScroll(const QString &itemName, const QString &scrollName) const
    {
        QQuickItem *scroll = item(scrollName);
        QQuickItem *shown = item(itemName);
        EXPECT_TRUE(scroll && shown) << itemName.toStdString();
        if (!scroll || !shown)
            return {};
        window()->grabWindow();
        auto *flickable = scroll->property("contentItem").value<QQuickItem *>();
        auto *content = flickable->property("contentItem").value<QQuickItem *>();
        return shown->mapToItem(content, QPointF(0, 0));
    }

    static QString screenshotPath(const QString &name)
    {
        QString folder = qEnvironmentVariable("VELQUIST_SCREENSHOT_DIR");
        if (folder.isEmpty())
            folder = QStringLiteral(VELQUIST_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        return folder + QStringLiteral("/") + name + QStringLiteral(".png");
    }

    // Runs `take` once in each appearance, with the name it saves under: `name` in the light one,
    // `name` followed by "-dark" in the dark one; the appearance is put back afterwards.
    void inBothAppearances(const QString &name, const std::function<void(const QString &)> &take) const
    {
        Theme &theme = sceneApp().theme();
        const bool wasDark = theme.isDark();
        for (const bool dark : {false, true}) {
            theme.setDark(dark);
            settle();
            take(dark ? name + QStringLiteral("-dark") : name);
        }
        theme.setDark(wasDark);
        settle();
    }

    void saveScreenshot(const QString &name) const { saveScreenshot(window(), name); }

    // A picture of another window of the application, such as the About panel.
    void saveScreenshot(QQuickWindow *of, const QString &name) const
    {
        inBothAppearances(name, [of](const QString &saved) {
            const QImage picture = of->grabWindow();
            EXPECT_FALSE(picture.isNull());
            picture.save(screenshotPath(saved));
        });
    }

    QMenu *menu() const { return sceneApp().appDelegate().statusItem()->contextMenu(); }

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

    // Chooses the menu item with this title at the given position among equal titles.
    void choose(const QString &title, int nth = 0)
    {
        for (QAction *item : menu()->actions()) {
            if (item->text() == title && nth-- == 0) {
                item->trigger();
                settle();
                return;
            }
        }
        ADD_FAILURE() << "no item " << title.toStdString();
    }

    void saveMenuScreenshot(const QString &name) const
    {
        inBothAppearances(name, [this](const QString &saved) {
            menu()->popup(QPoint(0, 0));
            settle();
            const QPixmap picture = menu()->grab();
            EXPECT_FALSE(picture.isNull());
            picture.save(screenshotPath(saved));
            menu()->hide();
            settle();
        });
    }

protected:
    virtual VelquistChildMacApp &sceneApp() const = 0;
};
