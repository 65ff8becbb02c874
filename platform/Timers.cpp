/*
 * Supplies the current UTC time and timers that run on the main thread. A repeating timer is built
 * there, and the caller gets a handle holding only a weak pointer to it. A one-shot delay has no
 * handle and cannot be called off. Before running, actions check that the owner they were given
 * still exists.
 */
#include "Timers.h"

#include "MainQueue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <atomic>

namespace {

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
};

// The QTimer lives on the main thread; invalidate() may come from any thread and hands the stop
// over to it.
class QtRepeatingTimer final : public RepeatingTimer {
public:
    explicit QtRepeatingTimer(QTimer *timer) : m_timer(timer) {}
    ~QtRepeatingTimer() override = default;

    void invalidate() override
    {
        // The block gets its own copy of the weak pointer, so a timer already deleted along with
        // its owner is found null and left alone.
        QPointer<QTimer> timer = m_timer;
        m_valid = false;
        MainQueue::sync([timer] {
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
        });
    }
    bool isValid() const override { return m_valid; }

private:
    QPointer<QTimer> m_timer;
    std::atomic<bool> m_valid{true};
};

class QtTimerFactory final : public TimerFactory {
public:
    std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds, QObject *owner,
                                                      std::function<void()> action) override
    {
        QTimer *made = nullptr;
        QPointer<QObject> guard(owner);
        // A null guard alone cannot tell a timer made without an owner, which must fire, from one
        // whose owner is gone, which must not.
        const bool owned = owner != nullptr;
        MainQueue::sync([&] {
            made = new QTimer();
            made->setTimerType(Qt::PreciseTimer);
            // Fractions of a millisecond are cut off: 1.5 gives 1500, while 0.0004 gives 0, with
            // which a QTimer fires whenever the event loop is free.
            made->setInterval(int(intervalSeconds * 1000));
            QObject::connect(made, &QTimer::timeout, made, [guard, owned, action] {
                if (!owned || guard)
                    action();
            });
            if (owner)
                QObject::connect(owner, &QObject::destroyed, made, &QObject::deleteLater);
            made->start();
        });
        return std::make_shared<QtRepeatingTimer>(made);
    }

    void scheduleOnce(double delaySeconds, QObject *owner, std::function<void()> action) override
    {
        QPointer<QObject> guard(owner);
        const bool owned = owner != nullptr;
        MainQueue::async([delaySeconds, guard, owned, action = std::move(action)] {
            QTimer::singleShot(int(delaySeconds * 1000), QCoreApplication::instance(), [guard, owned, action] {
                if (!owned || guard)
                    action();
            });
        });
    }
};

} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

TimerFactory &TimerFactory::production()
{
    static QtTimerFactory factory;
    return factory;
}
