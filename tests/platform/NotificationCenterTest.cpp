/*
 * A post calls the observers registered under its name in the order they were added. One drops out
 * when its QObject is destroyed or removed, even from inside its own callback.
 */
#include "platform/NotificationCenter.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

TEST(NotificationCenter, PostsToTheNamesObserversInOrderAndForgetsRemovedOrGoneOnes)
{
    NotificationCenter center;
    QStringList calls;
    QObject first;
    QObject second;
    auto gone = std::make_unique<QObject>();
    center.addObserver("VelquistShowMainWindow", &first, [&] { calls.append("first"); });
    center.addObserver("Other", &first, [&] { calls.append("other"); });
    center.addObserver("VelquistShowMainWindow", gone.get(), [&] { calls.append("gone"); });
    center.addObserver("VelquistShowMainWindow", &second, [&] { calls.append("second"); });

    gone.reset();
    center.post("VelquistShowMainWindow");
    EXPECT_EQ(calls, QStringList({"first", "second"}));

    calls.clear();
    // No name is passed, so both registrations of this object go and the post to "Other" adds
    // nothing.
    center.removeObserver(&first);
    center.post("VelquistShowMainWindow");
    center.post("Other");
    EXPECT_EQ(calls, QStringList({"second"}));
}

TEST(NotificationCenter, AnObserverMayRemoveItselfWhileCalled)
{
    NotificationCenter center;
    QObject observer;
    int calls = 0;
    center.addObserver("name", &observer, [&] {
        ++calls;
        center.removeObserver(&observer);
    });
    center.post("name");
    // The first call took the observer out, so this post finds nobody and the count stays 1.
    center.post("name");
    EXPECT_EQ(calls, 1);
}
