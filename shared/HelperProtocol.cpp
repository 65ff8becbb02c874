#include "HelperProtocol.h"

#include "JsonFields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

template <typename Record>
std::optional<Record> decodeDocument(const QByteArray &document)
{
    const JsonDocumentObject parsed = parseJsonObject(document);
    if (parsed.error)
        return std::nullopt;
    return Record::fromJson(parsed.object);
}

// Optional fields are left out when they have no value; null is never written.
template <typename Value>
void putOptional(QJsonObject &object, const QString &key, const std::optional<Value> &value)
{
    if (!value)
        return;
    if constexpr (std::is_same_v<Value, QByteArray>)
        object.insert(key, toBase64Text(*value));
    else
        object.insert(key, *value);
}

const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());

} // namespace

double HelperTime::toReferenceSeconds(const QDateTime &time)
{
    return double(referenceDate.msecsTo(time)) / 1000.0;
}

QDateTime HelperTime::fromReferenceSeconds(double seconds)
{
    return referenceDate.addMSecs(qint64(seconds * 1000.0));
}

QJsonObject HelperDNSSettings::toJson() const
{
    QJsonObject object{
        {QStringLiteral("dnsServers"), QJsonArray::fromStringList(dnsServers)},
        {QStringLiteral("dnsServerIPs"), QJsonArray::fromStringList(dnsServerIPs)},
        {QStringLiteral("blockOtherDNS"), blockOtherDNS},
        {QStringLiteral("enforceDoH"), enforceDoH},
    };
    putOptional(object, QStringLiteral("dohEndpoint"), dohEndpoint);
    return object;
}

std::optional<HelperDNSSettings> HelperDNSSettings::fromJson(const QJsonObject &object)
{
    JsonFields fields(object);
    HelperDNSSettings settings;
    settings.dnsServers = fields.textList(QStringLiteral("dnsServers"));
    settings.dnsServerIPs = fields.textList(QStringLiteral("dnsServerIPs"));
    settings.dohEndpoint = fields.optionalText(QStringLiteral("dohEndpoint"));
    settings.blockOtherDNS = fields.flag(QStringLiteral("blockOtherDNS"));
    settings.enforceDoH = fields.flag(QStringLiteral("enforceDoH"));
    if (!fields.ok())
        return std::nullopt;
    return settings;
}

QByteArray HelperDNSSettings::encode() const
{
    return compact(toJson());
}

std::optional<HelperDNSSettings> HelperDNSSettings::decode(const QByteArray &document)
{
    return decodeDocument<HelperDNSSettings>(document);
}

QJsonObject HelperStatus::toJson() const
{
    return {
        {QStringLiteral("isRunning"), isRunning},
        {QStringLiteral("isProtectionEnabled"), isProtectionEnabled},
        {QStringLiteral("isDNSEnforcementActive"), isDNSEnforcementActive},
        {QStringLiteral("isFirewallActive"), isFirewallActive},
        {QStringLiteral("dnsIssues"), QJsonArray::fromStringList(dnsIssues)},
        {QStringLiteral("firewallIssues"), QJsonArray::fromStringList(firewallIssues)},
        {QStringLiteral("currentDNSServers"), QJsonArray::fromStringList(currentDNSServers)},
        {QStringLiteral("timestamp"), HelperTime::toReferenceSeconds(timestamp)},
    };
}

std::optional<HelperStatus> HelperStatus::fromJson(const QJsonObject &object)
{
    JsonFields fields(object);
    HelperStatus status;
    status.isRunning = fields.flag(QStringLiteral("isRunning"));
    status.isProtectionEnabled = fields.flag(QStringLiteral("isProtectionEnabled"));
    status.isDNSEnforcementActive = fields.flag(QStringLiteral("isDNSEnforcementActive"));
    status.isFirewallActive = fields.flag(QStringLiteral("isFirewallActive"));
    status.dnsIssues = fields.textList(QStringLiteral("dnsIssues"));
    status.firewallIssues = fields.textList(QStringLiteral("firewallIssues"));
    status.currentDNSServers = fields.textList(QStringLiteral("currentDNSServers"));
    status.timestamp = HelperTime::fromReferenceSeconds(fields.number(QStringLiteral("timestamp")));
    if (!fields.ok())
        return std::nullopt;
    return status;
}

QByteArray HelperStatus::encode() const
{
    return compact(toJson());
}

std::optional<HelperStatus> HelperStatus::decode(const QByteArray &document)
{
    return decodeDocument<HelperStatus>(document);
}

QByteArray HelperRequest::encode() const
{
    QJsonObject object{{QStringLiteral("command"), command}};
    putOptional(object, QStringLiteral("data"), data);
    putOptional(object, QStringLiteral("authToken"), authToken);
    return compact(object);
}

std::optional<HelperRequest> HelperRequest::decode(const QByteArray &document)
{
    return decodeDocument<HelperRequest>(document);
}

std::optional<HelperRequest> HelperRequest::fromJson(const QJsonObject &object)
{
    JsonFields fields(object);
    HelperRequest request;
    request.command = fields.text(QStringLiteral("command"));
    request.data = fields.optionalBytes(QStringLiteral("data"));
    request.authToken = fields.optionalText(QStringLiteral("authToken"));
    if (!fields.ok())
        return std::nullopt;
    return request;
}

QByteArray HelperResponse::encode() const
{
    QJsonObject object{{QStringLiteral("success"), success}};
    putOptional(object, QStringLiteral("error"), error);
    putOptional(object, QStringLiteral("message"), message);
    putOptional(object, QStringLiteral("data"), data);
    return compact(object);
}

std::optional<HelperResponse> HelperResponse::decode(const QByteArray &document)
{
    return decodeDocument<HelperResponse>(document);
}

std::optional<HelperResponse> HelperResponse::fromJson(const QJsonObject &object)
{
    JsonFields fields(object);
    HelperResponse response;
    response.success = fields.flag(QStringLiteral("success"));
    response.error = fields.optionalText(QStringLiteral("error"));
    response.message = fields.optionalText(QStringLiteral("message"));
    response.data = fields.optionalBytes(QStringLiteral("data"));
    if (!fields.ok())
        return std::nullopt;
    return response;
}
