#pragma once

// Reading and writing the service's JSON records from one key table per record.
//
// A record lists its keys once, as `static constexpr auto fields()` returning a tuple of fields
// made by the functions below. A field's rule for missing, null and wrongly typed keys is one of
// three, and the rules live here and nowhere else:
//  - jsonField: a std::optional member is an optional key (missing or null: no value; present with
//    the wrong type: unreadable), anything else a required key (missing, null or of the wrong type:
//    the record, and any record holding it, is unreadable);
//  - jsonDefaultedField: missing or null gives the member's default; present and unreadable makes
//    the record unreadable;
//  - jsonLenientField: missing, null, of the wrong type or unreadable gives the member's default
//    (no value for a std::optional member); the rest of the record still reads.
// Unknown keys are ignored; optional members without a value are left out on writing, never
// written as null; every other member is always written; keys are written in table order, compact.
//
// How one value reads and writes is its codec: JsonCodec<T> for the member's type, or a codec the
// field names (jsonField<Codec>(...)) where one kind of record reads a type its own way.
// Error texts of the built-in codecs name keys and types only, never values: reader errors reach
// log lines, and a value may be a secret.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <tuple>
#include <type_traits>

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

enum class Presence { strict, defaulted, lenient };

template <typename T>
struct JsonCodec;

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
struct Unwrapped {
    using type = M;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

QString typeName(const QJsonValue &value);
QString joinPath(const QString &path, const char *key);
QString indexPath(const QString &path, qsizetype index);
CodingError readError(const QString &what);
// The error of a value that is not of the type the codec reads.
CodingError typeError(const QString &path, const char *expected, const QJsonValue &value);

// Appends `"key":value` to an object being written in key order.
void appendMember(QByteArray &out, const QString &key, const QByteArray &encodedValue);
QByteArray encodeScalar(const QJsonValue &value);

} // namespace detail

template <typename R, typename M, typename Codec, Presence P>
struct JsonFieldOf {
    const char *key;
    M R::*member;
};

} // namespace JsonRecord

template <typename Codec = void, typename R, typename M>
constexpr auto jsonField(const char *key, M R::*member)
{
    using Value = typename JsonRecord::detail::Unwrapped<M>::type;
    using C = std::conditional_t<std::is_void_v<Codec>, JsonRecord::JsonCodec<Value>, Codec>;
    return JsonRecord::JsonFieldOf<R, M, C, JsonRecord::Presence::strict>{key, member};
}

template <typename Codec = void, typename R, typename M>
constexpr auto jsonDefaultedField(const char *key, M R::*member)
{
    static_assert(!JsonRecord::detail::IsOptional<M>::value, "a defaulted field has a default, not an optional");
    using C = std::conditional_t<std::is_void_v<Codec>, JsonRecord::JsonCodec<M>, Codec>;
    return JsonRecord::JsonFieldOf<R, M, C, JsonRecord::Presence::defaulted>{key, member};
}

template <typename Codec = void, typename R, typename M>
constexpr auto jsonLenientField(const char *key, M R::*member)
{
    using Value = typename JsonRecord::detail::Unwrapped<M>::type;
    using C = std::conditional_t<std::is_void_v<Codec>, JsonRecord::JsonCodec<Value>, Codec>;
    return JsonRecord::JsonFieldOf<R, M, C, JsonRecord::Presence::lenient>{key, member};
}

namespace JsonRecord {

// ---- codecs: read(value, out, path, error) -> bool and write(value) -> JSON bytes ---------------

template <>
struct JsonCodec<QString> {
    static bool read(const QJsonValue &value, QString &out, const QString &path, CodingError &error)
    {
        if (!value.isString()) {
            error = detail::typeError(path, "a string", value);
            return false;
        }
        out = value.toString();
        return true;
    }
    static QByteArray write(const QString &value) { return detail::encodeScalar(QJsonValue(value)); }
};

template <>
struct JsonCodec<bool> {
    static bool read(const QJsonValue &value, bool &out, const QString &path, CodingError &error)
    {
        if (!value.isBool()) {
            error = detail::typeError(path, "a boolean", value);
            return false;
        }
        out = value.toBool();
        return true;
    }
    static QByteArray write(bool value) { return detail::encodeScalar(QJsonValue(value)); }
};

// A whole number that fits 64 bits; a fraction or a number out of range is the wrong type.
template <>
struct JsonCodec<qint64> {
    static bool read(const QJsonValue &value, qint64 &out, const QString &path, CodingError &error);
    static QByteArray write(qint64 value) { return detail::encodeScalar(QJsonValue(value)); }
};

template <>
struct JsonCodec<double> {
    static bool read(const QJsonValue &value, double &out, const QString &path, CodingError &error)
    {
        if (!value.isDouble()) {
            error = detail::typeError(path, "a number", value);
            return false;
        }
        out = value.toDouble();
        return true;
    }
    static QByteArray write(double value) { return detail::encodeScalar(QJsonValue(value)); }
};

template <>
struct JsonCodec<QDateTime> {
    static bool read(const QJsonValue &value, QDateTime &out, const QString &path, CodingError &error)
    {
        const std::optional<QDateTime> date = value.isString() ? readDate(value.toString()) : std::nullopt;
        if (!date) {
            error = detail::typeError(path, "an ISO 8601 date text", value);
            return false;
        }
        out = *date;
        return true;
    }
    static QByteArray write(const QDateTime &value) { return detail::encodeScalar(QJsonValue(writeDate(value))); }
};

// A list reads only when every element does.
template <typename T>
struct JsonCodec<QList<T>> {
    static bool read(const QJsonValue &value, QList<T> &out, const QString &path, CodingError &error)
    {
        if (!value.isArray()) {
            error = detail::typeError(path, "an array", value);
            return false;
        }
        const QJsonArray array = value.toArray();
        QList<T> list;
        list.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            T element{};
            if (!JsonCodec<T>::read(array.at(i), element, detail::indexPath(path, i), error))
                return false;
            list.append(std::move(element));
        }
        out = std::move(list);
        return true;
    }
    static QByteArray write(const QList<T> &value)
    {
        QByteArray out("[");
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ',';
            out += JsonCodec<T>::write(value.at(i));
        }
        out += ']';
        return out;
    }
};

// An object of records keyed by text; it reads only when every member does.
template <typename T>
struct JsonCodec<QMap<QString, T>> {
    static bool read(const QJsonValue &value, QMap<QString, T> &out, const QString &path, CodingError &error)
    {
        if (!value.isObject()) {
            error = detail::typeError(path, "an object", value);
            return false;
        }
        const QJsonObject object = value.toObject();
        QMap<QString, T> map;
        for (auto it = object.begin(); it != object.end(); ++it) {
            T element{};
            if (!JsonCodec<T>::read(it.value(), element, path + QStringLiteral("[]"), error))
                return false;
            map.insert(it.key(), std::move(element));
        }
        out = std::move(map);
        return true;
    }
    static QByteArray write(const QMap<QString, T> &value)
    {
        QByteArray out("{");
        for (auto it = value.begin(); it != value.end(); ++it)
            detail::appendMember(out, it.key(), JsonCodec<T>::write(it.value()));
        out += '}';
        return out;
    }
};

namespace detail {

template <typename R, typename M, typename Codec, Presence P>
bool readField(const QJsonObject &object, const JsonFieldOf<R, M, Codec, P> &field, R &out, const QString &path,
               CodingError &error)
{
    const QString keyPath = joinPath(path, field.key);
    const QJsonValue value = object.value(QLatin1String(field.key));
    const bool absent = value.isUndefined() || value.isNull();
    if constexpr (P == Presence::strict && !IsOptional<M>::value) {
        if (value.isUndefined()) {
            error = readError(QStringLiteral("required key \"%1\" is missing").arg(keyPath));
            return false;
        }
        if (value.isNull()) {
            error = readError(QStringLiteral("required key \"%1\" is null").arg(keyPath));
            return false;
        }
        return Codec::read(value, out.*field.member, keyPath, error);
    } else {
        // The record was made with its defaults, so a key that is not read leaves them.
        if (absent)
            return true;
        typename Unwrapped<M>::type inner{};
        CodingError failure;
        if (Codec::read(value, inner, keyPath, failure)) {
            out.*field.member = std::move(inner);
            return true;
        }
        if constexpr (P == Presence::lenient)
            return true;
        error = failure;
        return false;
    }
}

template <JsonRecordType R>
bool readObject(const QJsonObject &object, R &out, const QString &path, CodingError &error)
{
    return std::apply([&](const auto &...field) { return (readField(object, field, out, path, error) && ...); },
                      R::fields());
}

template <JsonRecordType R>
QByteArray encodeObject(const R &record)
{
    QByteArray out("{");
    std::apply(
        [&](const auto &...field) {
            auto put = [&]<typename M, typename Codec, Presence P>(const JsonFieldOf<R, M, Codec, P> &f) {
                const M &member = record.*f.member;
                if constexpr (IsOptional<M>::value) {
                    if (member)
                        appendMember(out, QString::fromLatin1(f.key), Codec::write(*member));
                } else {
                    appendMember(out, QString::fromLatin1(f.key), Codec::write(member));
                }
            };
            (put(field), ...);
        },
        R::fields());
    out += '}';
    return out;
}

} // namespace detail

// A record nested in another one reads and writes by its own key table.
template <JsonRecordType R>
struct JsonCodec<R> {
    static bool read(const QJsonValue &value, R &out, const QString &path, CodingError &error)
    {
        if (!value.isObject()) {
            error = detail::typeError(path, "an object", value);
            return false;
        }
        R record{};
        if (!detail::readObject(value.toObject(), record, path, error))
            return false;
        out = std::move(record);
        return true;
    }
    static QByteArray write(const R &value) { return detail::encodeObject(value); }
};

// Reads one record from JSON bytes. On failure `error` (when given) says why.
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
