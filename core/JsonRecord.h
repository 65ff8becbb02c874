#pragma once

// Reading and writing the service's JSON records from one key table per record.
//
// A record lists its keys once, as `static constexpr auto fields()` returning a tuple of
// `jsonField("key", &Record::member)`. Whether a key is required follows from the member's type:
// a std::optional member is optional, anything else is required. The rules for missing, null and
// wrongly typed keys live here and nowhere else:
//  - required key missing, null or of the wrong type: the record (and any record holding it) is
//    unreadable;
//  - optional key missing or null: no value; present with the wrong type: unreadable;
//  - unknown keys are ignored;
//  - optional members without a value are left out on writing, never written as null;
//  - keys are written in table order, compact.
// Error texts name keys and types only, never values: reader errors reach log lines, and a value
// may be a secret.

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <tuple>
#include <type_traits>

template <typename R, typename M>
struct JsonField {
    const char *key;
    M R::*member;
};

template <typename R, typename M>
constexpr JsonField<R, M> jsonField(const char *key, M R::*member)
{
    return {key, member};
}

template <typename T>
concept JsonRecordType = requires { T::fields(); };

namespace JsonRecord {

// Why a record could not be read: a short user-facing text, and the full form naming the key.
// Writing cannot fail: every member type has a JSON form.
struct CodingError {
    QString description;
    QString fullDescription;
};

// Dates travel as ISO 8601 internet date-times: date, time and zone, no fractional seconds.
// Written in UTC with the suffix "Z"; any other text reads as no value.
QString writeDate(const QDateTime &date);
std::optional<QDateTime> readDate(const QString &text);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

QString typeName(const QJsonValue &value);
QString joinPath(const QString &path, const char *key);
CodingError readError(const QString &what);

// Appends `"key":value` to an object being written in key order.
void appendMember(QByteArray &out, const char *key, const QByteArray &encodedValue);
QByteArray encodeScalar(const QJsonValue &value);

template <typename T>
bool readValue(const QJsonValue &value, T &out, const QString &path, CodingError &error);

template <JsonRecordType R>
bool readObject(const QJsonObject &object, R &out, const QString &path, CodingError &error);

// The value as T when it has T's JSON type.
template <typename T>
std::optional<T> scalarOf(const QJsonValue &value)
{
    if constexpr (std::is_same_v<T, QString>)
        return value.isString() ? std::optional<T>(value.toString()) : std::nullopt;
    else if constexpr (std::is_same_v<T, bool>)
        return value.isBool() ? std::optional<T>(value.toBool()) : std::nullopt;
    else if constexpr (std::is_same_v<T, QDateTime>)
        return value.isString() ? readDate(value.toString()) : std::nullopt;
    else
        static_assert(sizeof(T) == 0, "no JSON form for this member type");
}

template <typename T>
const char *expectedType()
{
    if constexpr (std::is_same_v<T, QString>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, QDateTime>)
        return "an ISO 8601 date text";
    else
        return "an object";
}

template <typename T>
bool readValue(const QJsonValue &value, T &out, const QString &path, CodingError &error)
{
    if constexpr (JsonRecordType<T>) {
        if (value.isObject())
            return readObject(value.toObject(), out, path, error);
    } else if (std::optional<T> scalar = scalarOf<T>(value)) {
        out = std::move(*scalar);
        return true;
    }
    error = readError(QStringLiteral("\"%1\" should be %2 but is %3")
                          .arg(path, QString::fromLatin1(expectedType<T>()), typeName(value)));
    return false;
}

template <typename R, typename M>
bool readField(const QJsonObject &object, const JsonField<R, M> &field, R &out, const QString &path,
               CodingError &error)
{
    const QString keyPath = joinPath(path, field.key);
    const QJsonValue value = object.value(QLatin1String(field.key));
    if constexpr (IsOptional<M>::value) {
        if (value.isUndefined() || value.isNull()) {
            out.*field.member = std::nullopt;
            return true;
        }
        typename M::value_type inner{};
        if (!readValue(value, inner, keyPath, error))
            return false;
        out.*field.member = std::move(inner);
        return true;
    } else {
        if (value.isUndefined()) {
            error = readError(QStringLiteral("required key \"%1\" is missing").arg(keyPath));
            return false;
        }
        if (value.isNull()) {
            error = readError(QStringLiteral("required key \"%1\" is null").arg(keyPath));
            return false;
        }
        return readValue(value, out.*field.member, keyPath, error);
    }
}

template <JsonRecordType R>
bool readObject(const QJsonObject &object, R &out, const QString &path, CodingError &error)
{
    return std::apply([&](const auto &...field) { return (readField(object, field, out, path, error) && ...); },
                      R::fields());
}

template <typename T>
QByteArray encodeValue(const T &value);

template <JsonRecordType R>
QByteArray encodeObject(const R &record)
{
    QByteArray out("{");
    std::apply(
        [&](const auto &...field) {
            auto put = [&](const auto &f) {
                const auto &member = record.*f.member;
                if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                    if (member)
                        appendMember(out, f.key, encodeValue(*member));
                } else {
                    appendMember(out, f.key, encodeValue(member));
                }
            };
            (put(field), ...);
        },
        R::fields());
    out += '}';
    return out;
}

template <typename T>
QByteArray encodeValue(const T &value)
{
    if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool>)
        return encodeScalar(QJsonValue(value));
    else if constexpr (std::is_same_v<T, QDateTime>)
        return encodeScalar(QJsonValue(writeDate(value)));
    else
        return encodeObject(value);
}

} // namespace detail

// Reads one record from JSON bytes. On failure `error` (when given) says why, naming keys only.
template <JsonRecordType R>
std::optional<R> read(const QByteArray &json, CodingError *error = nullptr)
{
    CodingError failure;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        failure = detail::readError(QStringLiteral("not valid JSON at offset %1 (%2)")
                                        .arg(parseError.offset)
                                        .arg(parseError.errorString()));
    } else if (!document.isObject()) {
        failure = detail::readError(QStringLiteral("the top level should be an object"));
    } else {
        R record{};
        if (detail::readObject(document.object(), record, QString(), failure))
            return record;
    }
    if (error)
        *error = failure;
    return std::nullopt;
}

// Writes one record as compact JSON with its keys in table order.
template <JsonRecordType R>
QByteArray write(const R &record)
{
    return detail::encodeObject(record);
}

} // namespace JsonRecord
