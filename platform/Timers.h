#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>
#include <memory>

// Where "now" comes from, so that tests can pass an expiry without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;

    // The wall clock.
    static Clock &system();
};

// A repeating timer; dropping the handle does not stop it, invalidate() does.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// Makes repeating timers and one-shot delays. Every action holds `owner` weakly: once the owner is
// gone the action does nothing. The production factory makes QTimers on the main thread.
class TimerFactory {
public:
    virtual ~TimerFactory() = default;

    virtual std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds, QObject *owner,
                                                              std::function<void()> action) = 0;
    virtual void scheduleOnce(double delaySeconds, QObject *owner, std::function<void()> action) = 0;

    // QTimer on the main thread's run loop.
    static TimerFactory &production();
};
