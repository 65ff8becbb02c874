/*
 * Keeps one list of registrations and calls those whose name equals the posted one. Each post,
 * whatever its name, first drops the registrations whose observer has been destroyed.
 */
#include "NotificationCenter.h"

#include <algorithm>

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const QString &name, QObject *observer, std::function<void()> action)
{
    // Duplicates are kept: an observer registered twice under one name is called twice per post.
    m_registrations.push_back({name, observer, std::move(action)});
}

void NotificationCenter::removeObserver(QObject *observer)
{
    std::erase_if(m_registrations, [observer](const Registration &r) { return r.observer == observer; });
}

void NotificationCenter::post(const QString &name)
{
    std::erase_if(m_registrations, [](const Registration &r) { return r.observer.isNull(); });
    // An action may register or remove observers: run a copy of the matching ones.
    std::vector<Registration> matching;
    std::copy_if(m_registrations.begin(), m_registrations.end(), std::back_inserter(matching),
                 [&name](const Registration &r) { return r.name == name; });
    for (const Registration &r : matching) {
        // Tested again here because an earlier action in this round may have destroyed the
        // observer.
        if (r.observer)
            r.action();
    }
}
