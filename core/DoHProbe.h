#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>

class QNetworkAccessManager;

// The shared network session the DNS-over-HTTPS probe runs on: one network manager of its own on a
// thread of its own, apart from the API client's sessions. Completions run on that thread.
class ProbeSession {
public:
    ProbeSession();
    ~ProbeSession();
    ProbeSession(const ProbeSession &) = delete;
    ProbeSession &operator=(const ProbeSession &) = delete;

    static ProbeSession &shared();

    // Extra trusted CA certificates (tests and the demo trust their own CA). Set them before the
    // first request: the manager keeps TLS connections and their verdicts.
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    QList<QSslCertificate> extraCaCertificates() const { return m_extraCa; }

    QNetworkAccessManager *manager() const { return m_manager; }

private:
    QThread m_thread;
    QNetworkAccessManager *m_manager;
    QList<QSslCertificate> m_extraCa;
};

// Proves that a DNS-over-HTTPS endpoint answers: one RFC 8484 POST of a one-question query.
namespace DoHProbe {

// The query in DNS wire format: `id`, recursion desired, one A/IN question for `name`. Labels are
// the non-empty pieces between dots, as UTF-8 bytes, each cut to 63 bytes.
QByteArray buildQuery(const QString &name, quint16 id);

// True for at least a header's worth of bytes with the query's id, the response bit and no error.
bool isValidAnswer(const QByteArray &data, quint16 queryID);

// Probes `endpoint` with a query for `name` (when given and not empty), else for the endpoint's
// host, else for the service's DNS domain. `completion` runs exactly once: before probe returns
// when the endpoint is not an https URL, else later on the session's thread.
void probe(const QString &endpoint, const std::optional<QString> &name, double timeoutSeconds,
           ProbeSession &session, std::function<void(bool)> completion);

} // namespace DoHProbe
