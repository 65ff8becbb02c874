#pragma once

// Test doubles for the platform stand-ins: manual time, an in-memory keychain, a scripted process
// runner and a capture of diagnostic lines.

#include "platform/Diagnostics.h"
#include "platform/Keychain.h"
#include "platform/ProcessRunner.h"
#include "platform/Timers.h"

#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC)) : m_now(start) {}
    QDateTime now() const override { return m_now; }
    void advance(double seconds) { m_now = m_now.addMSecs(qint64(seconds * 1000)); }
    void set(const QDateTime &t) { m_now = t; }

private:
    QDateTime m_now;
};

// Timers that fire only when the test advances time. Actions run on the calling (main) thread.
class ManualTimerFactory final : public TimerFactory {
public:
    explicit ManualTimerFactory(ManualClock *clock = nullptr) : m_clock(clock) {}

    std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds, QObject *owner,
                                                      std::function<void()> action) override;
    void scheduleOnce(double delaySeconds, QObject *owner, std::function<void()> action) override;

    // Moves time forward, firing every due action in time order (also those scheduled meanwhile).
    void advance(double seconds);

    // Repeating timers still valid, and one-shots not yet fired.
    int activeRepeatingCount() const;
    int pendingOnceCount() const;
    // Intervals of the valid repeating timers, in creation order.
    std::vector<double> activeIntervals() const;
    double elapsed() const { return m_now; }

private:
    struct Entry;
    class Handle;
    std::vector<std::shared_ptr<Entry>> m_entries;
    double m_now = 0;
    ManualClock *m_clock;
};

class FakeKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString &service, const QString &account) override;
    bool add(const QString &service, const QString &account, const QByteArray &secret) override;
    void remove(const QString &service, const QString &account) override;

    bool refuseAdds = false;
    int itemCount() const;

private:
    mutable QMutex m_lock;
    std::multimap<std::pair<QString, QString>, QByteArray> m_items;
};

// Answers each run from a handler; records every call.
class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
    };
    using Handler = std::function<ProcessResult(const QString &, const QStringList &)>;

    explicit FakeProcessRunner(Handler handler = {}) : m_handler(std::move(handler)) {}
    ProcessResult run(const QString &program, const QStringList &arguments) override;

    void setHandler(Handler handler);
    std::vector<Call> calls() const;

    static ProcessResult output(const QByteArray &text, int status = 0);
    static ProcessResult notStarted(const QString &why = QStringLiteral("No such file or directory"));

private:
    mutable QMutex m_lock;
    Handler m_handler;
    std::vector<Call> m_calls;
};

// Collects diagnostic lines for the life of the object.
class DiagnosticsCapture {
public:
    DiagnosticsCapture();
    ~DiagnosticsCapture();
    QStringList lines() const;
    bool contains(const QString &line) const;
    bool anyContains(const QString &fragment) const;
    void clear();

private:
    mutable QMutex m_lock;
    QStringList m_lines;
    Diagnostics::Sink m_previous;
};
