#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The records that travel on the helper daemon's socket. Every record is a JSON object keyed by
// its field names; nested records travel as Base64 of their own compact JSON document.

// The DNS policy the daemon enforces; also stored inside the daemon's configuration file.
struct HelperDNSSettings {
    QStringList dnsServers;
    QStringList dnsServerIPs;
    std::optional<QString> dohEndpoint;
    bool blockOtherDNS = true;
    bool enforceDoH = true;

    QJsonObject toJson() const;
    static std::optional<HelperDNSSettings> fromJson(const QJsonObject &object, QString *error = nullptr);
    QByteArray encode() const;
    // A document that is not a readable record gives no value, and the reason in `error` when given.
    static std::optional<HelperDNSSettings> decode(const QByteArray &document, QString *error = nullptr);

    bool operator==(const HelperDNSSettings &) const = default;
};

// The daemon's state when a "status" request came in.
struct HelperStatus {
    bool isRunning = false;
    bool isProtectionEnabled = false;
    bool isDNSEnforcementActive = false;
    bool isFirewallActive = false;
    QStringList dnsIssues;
    QStringList firewallIssues;
    QStringList currentDNSServers;
    QDateTime timestamp; // travels as seconds since 2001-01-01 00:00:00 UTC

    QJsonObject toJson() const;
    static std::optional<HelperStatus> fromJson(const QJsonObject &object, QString *error = nullptr);
    QByteArray encode() const;
    // A document that is not a readable record gives no value, and the reason in `error` when given.
    static std::optional<HelperStatus> decode(const QByteArray &document, QString *error = nullptr);

    bool operator==(const HelperStatus &) const = default;
};

// The one message a client sends on a connection.
struct HelperRequest {
    QString command;
    std::optional<QByteArray> data; // a nested record's document ("updateSettings" only)
    std::optional<QString> authToken;

    static std::optional<HelperRequest> fromJson(const QJsonObject &object, QString *error = nullptr);
    QByteArray encode() const;
    // A document that is not a readable record gives no value, and the reason in `error` when given.
    static std::optional<HelperRequest> decode(const QByteArray &document, QString *error = nullptr);

    bool operator==(const HelperRequest &) const = default;
};

// The one message the daemon sends back on a connection.
struct HelperResponse {
    bool success = false;
    std::optional<QString> error;
    std::optional<QString> message;
    std::optional<QByteArray> data; // a HelperStatus document ("status" only)

    static HelperResponse ok() { return {true, std::nullopt, std::nullopt, std::nullopt}; }
    static HelperResponse failure(const QString &error) { return {false, error, std::nullopt, std::nullopt}; }

    static std::optional<HelperResponse> fromJson(const QJsonObject &object, QString *error = nullptr);
    QByteArray encode() const;
    // A document that is not a readable record gives no value, and the reason in `error` when given.
    static std::optional<HelperResponse> decode(const QByteArray &document, QString *error = nullptr);

    bool operator==(const HelperResponse &) const = default;
};

// Times on the socket are seconds since this moment.
namespace HelperTime {
double toReferenceSeconds(const QDateTime &time);
// Rounded to the millisecond; no value for a number that is not finite or names no representable
// time.
std::optional<QDateTime> fromReferenceSeconds(double seconds);
} // namespace HelperTime
