/*
 * Checks and converts single JSON values for the record decoders. The public readers go through
 * required or optional, which record a fault and return a null value, so a reader always returns
 * something and the caller must ask ok() before using the results. Parsing a whole document and
 * writing Base64 sit beside it so that both directions share one format.
 */
#include "JsonFields.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString typeName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Bool: return QStringLiteral("a flag");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("a value");
    }
}

} // namespace

QJsonValue JsonFields::required(const QString &key, QJsonValue::Type type)
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull()) {
        fail(QStringLiteral("missing key \"%1\"").arg(key));
        return {};
    }
    // The value is present here, so only the type test in optional can still fail.
    return optional(key, type);
}

QJsonValue JsonFields::optional(const QString &key, QJsonValue::Type type)
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return {};
    if (value.type() != type) {
        fail(QStringLiteral("key \"%1\" is not %2").arg(key, typeName(type)));
        return {};
    }
    return value;
}

void JsonFields::fail(const QString &reason)
{
    // Later faults are dropped, so a caller can read all fields first and still report the
    // earliest problem.
    if (!m_error)
        m_error = reason;
}

QString JsonFields::text(const QString &key)
{
    return required(key, QJsonValue::String).toString();
}

bool JsonFields::flag(const QString &key)
{
    return required(key, QJsonValue::Bool).toBool();
}

double JsonFields::number(const QString &key)
{
    return required(key, QJsonValue::Double).toDouble();
}

QJsonObject JsonFields::object(const QString &key)
{
    return required(key, QJsonValue::Object).toObject();
}

QStringList JsonFields::textList(const QString &key)
{
    QStringList texts;
    // After a fault the array is empty and the loop does not run.
    for (const QJsonValue &item : required(key, QJsonValue::Array).toArray()) {
        if (!item.isString()) {
            fail(QStringLiteral("key \"%1\" holds something other than texts").arg(key));
            // One bad item voids the list: ["a", 1] gives no texts, not just "a".
            return {};
        }
        texts.append(item.toString());
    }
    return texts;
}

std::optional<QString> JsonFields::optionalText(const QString &key)
{
    const QJsonValue value = optional(key, QJsonValue::String);
    // Absent and wrongly typed values both arrive as null; only the second has recorded a fault.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QByteArray> JsonFields::optionalBytes(const QString &key)
{
    const std::optional<QString> text = optionalText(key);
    if (!text)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again admits one spelling per byte sequence: "QQ" without padding stands for a byte
    // written as "QQ==", so it is refused. An empty text passes as empty bytes.
    if (!decoded || toBase64Text(*decoded) != *text) {
        fail(QStringLiteral("key \"%1\" is not Base64").arg(key));
        return std::nullopt;
    }
    return *decoded;
}

JsonDocumentObject parseJsonObject(const QByteArray &document)
{
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {{}, QStringLiteral("invalid JSON: ") + parseError.errorString()};
    // Valid JSON such as [] still ends here, since a record needs keys.
    if (!parsed.isObject())
        return {{}, QStringLiteral("the document is not a JSON object")};
    return {parsed.object(), std::nullopt};
}

QString toBase64Text(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}
