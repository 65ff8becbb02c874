#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

// A centre of named notifications. Observers are called synchronously, on the posting thread, in
// the order they registered; an observer object that is gone is skipped and forgotten.
class NotificationCenter {
public:
    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    // The process's own centre of in-process notifications.
    static NotificationCenter &defaultCenter();

    void addObserver(const QString &name, QObject *observer, std::function<void()> action);
    // Forgets every registration of this observer.
    void removeObserver(QObject *observer);
    void post(const QString &name);

private:
    struct Registration {
        QString name;
        QPointer<QObject> observer;
        std::function<void()> action;
    };
    std::vector<Registration> m_registrations;
};
