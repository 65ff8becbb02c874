#include "core/JsonRecord.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace JsonRecord {

QString writeDate(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

std::optional<QDateTime> readDate(const QString &text)
{
    // An internet date-time: date, time and zone, no fractional seconds.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:?\\d{2})$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODate).toUTC();
    // An offset can carry the time out of the four-digit years, where writeDate's text would no
    // longer read: a record read and written back would be lost.
    if (!date.isValid() || date.date().year() < 1 || date.date().year() > 9999)
        return std::nullopt;
    return date;
}

namespace detail {

QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("missing");
}

QString joinPath(const QString &path, const char *key)
{
    const QString name = QString::fromLatin1(key);
    return path.isEmpty() ? name : path + QLatin1Char('.') + name;
}

QString indexPath(const QString &path, qsizetype index)
{
    return path + QStringLiteral("[%1]").arg(index);
}

CodingError readError(const QString &what)
{
    return {QStringLiteral("The data couldn't be read because it isn't in the correct format."),
            QStringLiteral("DecodingError: ") + what};
}

CodingError typeError(const QString &path, const char *expected, const QJsonValue &value)
{
    return readError(QStringLiteral("\"%1\" should be %2 but is %3").arg(path, QString::fromLatin1(expected), typeName(value)));
}

void appendMember(QByteArray &out, const QString &key, const QByteArray &encodedValue)
{
    if (out.size() > 1)
        out += ',';
    out += encodeScalar(QJsonValue(key));
    out += ':';
    out += encodedValue;
}

QByteArray encodeScalar(const QJsonValue &value)
{
    // QJsonDocument only writes arrays and objects: write a one-element array and unwrap it.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace detail

bool JsonCodec<qint64>::read(const QJsonValue &value, qint64 &out, const QString &path, CodingError &error)
{
    // toInteger() answers its default for anything that is not a whole number in range: two
    // different defaults tell that apart from a number that happens to equal one of them.
    const qint64 low = value.toInteger(0);
    const qint64 high = value.toInteger(1);
    if (!value.isDouble() || low != high) {
        error = detail::typeError(path, "a whole number", value);
        return false;
    }
    out = low;
    return true;
}

} // namespace JsonRecord
