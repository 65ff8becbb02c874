/*
 * Converts the notice records' times between JSON text and QDateTime, accepting whole seconds or a
 * fraction on reading.
 */
#include "notices/NoticeRecords.h"

#include <QRegularExpression>

std::optional<QDateTime> BlockNoticeTime::parse(const QString &text)
{
    // The plain internet date-time first, then the same with a fraction of a second.
    if (std::optional<QDateTime> plain = JsonRecord::readDate(text))
        return plain;
    static const QRegularExpression fractional(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})\\.(\\d{1,9})(Z|[+-]\\d{2}:?\\d{2})$"));
    const QRegularExpressionMatch match = fractional.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The text is rejoined without its fraction, so "10:20:30.5Z" is read as "10:20:30Z" and
    // readDate() still judges the date and zone.
    const std::optional<QDateTime> whole = JsonRecord::readDate(match.captured(1) + match.captured(3));
    if (!whole)
        return std::nullopt;
    // Padding gives the digits their place value: "5" becomes "500", or 500 ms, and "25" gives
    // 250. Digits past the third are cut, not rounded.
    const int milliseconds = (match.captured(2) + QStringLiteral("00")).left(3).toInt();
    return whole->addMSecs(milliseconds);
}

QString BlockNoticeTime::format(const QDateTime &time)
{
    return JsonRecord::writeDate(time);
}

bool BlockNoticeTime::read(const QJsonValue &value, QDateTime &out, const QString &path, JsonRecord::CodingError &error)
{
    if (!value.isString()) {
        error = JsonRecord::detail::typeError(path, "an RFC 3339 time text", value);
        return false;
    }
    const QString text = value.toString();
    const std::optional<QDateTime> time = parse(text);
    if (!time) {
        error = {QStringLiteral("The data couldn't be read because it isn't in the correct format."),
                 QStringLiteral("DecodingError: dataCorrupted at \"%1\": not RFC 3339: %2").arg(path, text)};
        return false;
    }
    // Assigned only on success; a failed read fills error and leaves out as it was.
    out = *time;
    return true;
}

QByteArray BlockNoticeTime::write(const QDateTime &time)
{
    return JsonRecord::JsonCodec<QString>::write(format(time));
}
