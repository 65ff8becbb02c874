// The DNS-over-HTTPS probe's wire format. The first two bytes are a query id; the rest is read both
// as an answer to that query and as a name to build a query for.

#include "FuzzSupport.h"

#include "core/DoHProbe.h"

#include <QStringList>

namespace {

quint16 read16(const QByteArray &bytes, qsizetype at)
{
    return quint16((quint8(bytes[at]) << 8) | quint8(bytes[at + 1]));
}

// The query holds the header, then the name's labels as the probe cuts them, then A and IN.
void checkQuery(const QString &name, quint16 id)
{
    const QByteArray query = DoHProbe::buildQuery(name, id);
    FUZZ_EXPECT(query.size() >= 12 + 1 + 4);
    FUZZ_EXPECT(read16(query, 0) == id && read16(query, 2) == 0x0100 && read16(query, 4) == 1);
    FUZZ_EXPECT(read16(query, 6) == 0 && read16(query, 8) == 0 && read16(query, 10) == 0);

    QList<QByteArray> labels;
    qsizetype at = 12;
    while (at < query.size() && query[at] != '\0') {
        const int length = quint8(query[at]);
        FUZZ_EXPECT(length >= 1 && length <= 63 && at + 1 + length < query.size());
        labels.append(query.mid(at + 1, length));
        at += 1 + length;
    }
    FUZZ_EXPECT(at + 5 == query.size());
    FUZZ_EXPECT(read16(query, at + 1) == 1 && read16(query, at + 3) == 1);

    QList<QByteArray> expected;
    for (const QString &piece : name.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        expected.append(piece.toUtf8().left(63));
    FUZZ_EXPECT(labels == expected);

    // The query itself is not an answer; the same bytes with the response bit set are, unless the
    // id differs or an error code is set.
    FUZZ_EXPECT(!DoHProbe::isValidAnswer(query, id));
    QByteArray answer = query;
    answer[2] = char(quint8(answer[2]) | 0x80);
    FUZZ_EXPECT(DoHProbe::isValidAnswer(answer, id));
    FUZZ_EXPECT(!DoHProbe::isValidAnswer(answer, quint16(id + 1)));
    answer[3] = char(quint8(answer[3]) | 0x02);
    FUZZ_EXPECT(!DoHProbe::isValidAnswer(answer, id));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray input = fuzzInput(data, size);
    const quint16 id = read16(input, 0);
    const QByteArray rest = input.mid(2);

    const bool expected = rest.size() >= 12 && read16(rest, 0) == id && (quint8(rest[2]) & 0x80) && (quint8(rest[3]) & 0x0f) == 0;
    FUZZ_EXPECT(DoHProbe::isValidAnswer(rest, id) == expected);

    checkQuery(QString::fromUtf8(rest), id);
    return 0;
}
