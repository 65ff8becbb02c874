/*
 * Writes and reads the socket's records as JSON. On the way out, encode builds the object, through
 * toJson where the record has one, and prints it compactly. On the way in, decode parses the
 * document and hands its object to the record's fromJson, which pulls the fields through one
 * JsonFields reader and ends in finish, where a single fault discards the whole record. The two
 * directions agree only through their key texts, so a key has to change in both.
 */
#include "HelperProtocol.h"

#include "JsonFields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <cmath>

namespace {

// QJsonObject keeps its keys sorted, so equal records give equal bytes whatever order the fields
// were inserted in.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Two kinds of fault share one error text: a document that does not parse to an object stops here,
// and a bad field is reported by the record's own fromJson.
template <typename Record>
std::optional<Record> decodeDocument(const QByteArray &document, QString *error)
{
    const JsonDocumentObject parsed = parseJsonObject(document);
    if (parsed.error) {
        if (error)
            *error = *parsed.error;
        return std::nullopt;
    }
    return Record::fromJson(parsed.object, error);
}

// Hands the reader's first fault to the caller that asked for it.
bool finish(const JsonFields &fields, QString *error)
{
    if (fields.ok())
        return true;
    if (error)
        *error = *fields.error();
    return false;
}

// Optional fields are left out when they have no value; null is never written.
template <typename Value>
void putOptional(QJsonObject &object, const QString &key, const std::optional<Value> &value)
{
    if (!value)
        return;
    // JSON has no byte type, so bytes go out as the Base64 text that JsonFields::optionalBytes
    // reads back.
    if constexpr (std::is_same_v<Value, QByteArray>)
        object.insert(key, toBase64Text(*value));
    else
        object.insert(key, *value);
}

// Built during static initialization, so the time conversions must not be called from another
// source file's static initializers.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());

} // namespace

// Counts real elapsed time whatever zone the argument is in: half a second past the reference
// moment gives 0.5, half a second before it -0.5. An invalid time gives 0, the same as the
// reference moment itself.
double HelperTime::toReferenceSeconds(const QDateTime &time)
{
    return double(referenceDate.msecsTo(time)) / 1000.0;
}

std::optional<QDateTime> HelperTime::fromReferenceSeconds(double seconds)
{
    // Beyond 2^53 milliseconds (about 285,000 years either way) a double no longer holds whole
    // milliseconds, and a conversion of a larger value to an integer is undefined.
    constexpr double limitMs = 9007199254740992.0;
    // 0.0016 seconds is 1.6 milliseconds and rounds to 2. NaN stays NaN and a product too large
    // for a double becomes infinite, so the finite test has to come before the cast.
    const double milliseconds = std::round(seconds * 1000.0);
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > limitMs)
        return std::nullopt;
    const QDateTime time = referenceDate.addMSecs(qint64(milliseconds));
    if (!time.isValid())
        return std::nullopt;
    return time;
}

QJsonObject HelperDNSSettings::toJson() const
{
    QJsonObject object{
        {QStringLiteral("dnsServers"), QJsonArray::fromStringList(dnsServers)},
        {QStringLiteral("dnsServerIPs"), QJsonArray::fromStringList(dnsServerIPs)},
        {QStringLiteral("blockOtherDNS"), blockOtherDNS},
        {QStringLiteral("enforceDoH"), enforceDoH},
    };
    // Without an endpoint the key is absent, which fromJson reads back as no value.
    putOptional(object, QStringLiteral("dohEndpoint"), dohEndpoint);
    return object;
}

std::optional<HelperDNSSettings> HelperDNSSettings::fromJson(const QJsonObject &object, QString *error)
{
    JsonFields fields(object);
    HelperDNSSettings settings;
    settings.dnsServers = fields.textList(QStringLiteral("dnsServers"));
    settings.dnsServerIPs = fields.textList(QStringLiteral("dnsServerIPs"));
    settings.dohEndpoint = fields.optionalText(QStringLiteral("dohEndpoint"));
    // Both flags are required: a missing one makes the record unreadable and does not fall back to
    // the member's default of true.
    settings.blockOtherDNS = fields.flag(QStringLiteral("blockOtherDNS"));
    settings.enforceDoH = fields.flag(QStringLiteral("enforceDoH"));
    if (!finish(fields, error))
        return std::nullopt;
    return settings;
}

QByteArray HelperDNSSettings::encode() const
{
    return compact(toJson());
}

std::optional<HelperDNSSettings> HelperDNSSettings::decode(const QByteArray &document, QString *error)
{
    return decodeDocument<HelperDNSSettings>(document, error);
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

std::optional<HelperStatus> HelperStatus::fromJson(const QJsonObject &object, QString *error)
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
    const double seconds = fields.number(QStringLiteral("timestamp"));
    // After an earlier fault the number may be a 0 that was never sent, which would convert to a
    // valid time in 2001, so only a cleanly read record gets this far.
    if (fields.ok()) {
        const std::optional<QDateTime> timestamp = HelperTime::fromReferenceSeconds(seconds);
        if (timestamp)
            status.timestamp = *timestamp;
        else
            fields.fail(QStringLiteral("key \"timestamp\" is not a time"));
    }
    // Has to follow the time check, whose failure is recorded in the same reader.
    if (!finish(fields, error))
        return std::nullopt;
    return status;
}

QByteArray HelperStatus::encode() const
{
    return compact(toJson());
}

std::optional<HelperStatus> HelperStatus::decode(const QByteArray &document, QString *error)
{
    return decodeDocument<HelperStatus>(document, error);
}

QByteArray HelperRequest::encode() const
{
    QJsonObject object{{QStringLiteral("command"), command}};
    // The bytes are a document that is already encoded, so the receiver decodes twice: first the
    // request, then its data with the nested record's own decode.
    putOptional(object, QStringLiteral("data"), data);
    putOptional(object, QStringLiteral("authToken"), authToken);
    return compact(object);
}

std::optional<HelperRequest> HelperRequest::decode(const QByteArray &document, QString *error)
{
    return decodeDocument<HelperRequest>(document, error);
}

// Checks the shape only. Any command text passes, even an empty or unknown one, and the data stays
// undecoded bytes, so judging both is left to the caller.
std::optional<HelperRequest> HelperRequest::fromJson(const QJsonObject &object, QString *error)
{
    JsonFields fields(object);
    HelperRequest request;
    request.command = fields.text(QStringLiteral("command"));
    request.data = fields.optionalBytes(QStringLiteral("data"));
    request.authToken = fields.optionalText(QStringLiteral("authToken"));
    if (!finish(fields, error))
        return std::nullopt;
    return request;
}

QByteArray HelperResponse::encode() const
{
    // The outcome is written even when false, because the reader requires this key; the other
    // fields appear only when set.
    QJsonObject object{{QStringLiteral("success"), success}};
    putOptional(object, QStringLiteral("error"), error);
    putOptional(object, QStringLiteral("message"), message);
    putOptional(object, QStringLiteral("data"), data);
    return compact(object);
}

std::optional<HelperResponse> HelperResponse::decode(const QByteArray &document, QString *error)
{
    return decodeDocument<HelperResponse>(document, error);
}

std::optional<HelperResponse> HelperResponse::fromJson(const QJsonObject &object, QString *error)
{
    JsonFields fields(object);
    HelperResponse response;
    response.success = fields.flag(QStringLiteral("success"));
    // This is the error text sent inside the reply. The parameter of the same name receives the
    // reason why the reply itself could not be read. The reader does not tie it to the flag: a
    // failure without an error text is still a readable reply.
    response.error = fields.optionalText(QStringLiteral("error"));
    response.message = fields.optionalText(QStringLiteral("message"));
    response.data = fields.optionalBytes(QStringLiteral("data"));
    if (!finish(fields, error))
        return std::nullopt;
    return response;
}
