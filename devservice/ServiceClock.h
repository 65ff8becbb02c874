#pragma once

#include <QDateTime>

#include <atomic>

namespace devservice {

// The service's own clock: the machine's time moved by an offset that tests set, so a request
// can be made to look stale or an enrollment code to run out without waiting.
class ServiceClock {
public:
    QDateTime now() const { return QDateTime::currentDateTimeUtc().addSecs(m_offsetSeconds.load()); }
    qint64 nowSeconds() const { return now().toSecsSinceEpoch(); }
    void setOffset(qint64 seconds) { m_offsetSeconds = seconds; }

private:
    std::atomic<qint64> m_offsetSeconds{0};
};

} // namespace devservice
