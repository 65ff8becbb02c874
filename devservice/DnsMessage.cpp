#include "devservice/DnsMessage.h"

namespace devservice {
namespace {

constexpr int kHeaderSize = 12;
constexpr int kMaxLabel = 63;
constexpr quint16 kTypeA = 1;
constexpr quint16 kClassIN = 1;
constexpr quint32 kAnswerTtl = 60;

quint16 read16(const QByteArray &bytes, int offset)
{
    return quint16((quint8(bytes[offset]) << 8) | quint8(bytes[offset + 1]));
}

void append16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8)).append(char(value & 0xff));
}

void append32(QByteArray &bytes, quint32 value)
{
    append16(bytes, quint16(value >> 16));
    append16(bytes, quint16(value & 0xffff));
}

// Offset just past the first question (QNAME, QTYPE, QCLASS), or no value when it does not read.
// Queries carry no compression pointers, so a label length above 63 is malformed.
std::optional<int> endOfQuestion(const QByteArray &query)
{
    int offset = kHeaderSize;
    while (offset < query.size()) {
        const int length = quint8(query[offset]);
        if (length == 0)
            return offset + 1 + 4 <= query.size() ? std::optional<int>(offset + 1 + 4) : std::nullopt;
        if (length > kMaxLabel)
            return std::nullopt;
        offset += 1 + length;
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> answerDnsQuery(const QByteArray &query)
{
    if (query.size() < kHeaderSize)
        return std::nullopt;
    const quint16 flags = read16(query, 2);
    const bool isResponse = flags & 0x8000;
    if (isResponse || read16(query, 4) == 0)
        return std::nullopt;
    const auto questionEnd = endOfQuestion(query);
    if (!questionEnd)
        return std::nullopt;

    const QByteArray question = query.mid(kHeaderSize, *questionEnd - kHeaderSize);
    const quint16 qtype = read16(query, *questionEnd - 4);
    const quint16 qclass = read16(query, *questionEnd - 2);
    const bool answersA = qtype == kTypeA && qclass == kClassIN;

    QByteArray reply;
    append16(reply, read16(query, 0));
    // QR set, opcode and RD echoed, RA set, RCODE 0.
    append16(reply, quint16(0x8000 | (flags & 0x7900) | 0x0080));
    append16(reply, 1);
    append16(reply, answersA ? 1 : 0);
    append16(reply, 0);
    append16(reply, 0);
    reply.append(question);
    if (answersA) {
        append16(reply, 0xC000 | kHeaderSize); // name: pointer to the question's QNAME
        append16(reply, kTypeA);
        append16(reply, kClassIN);
        append32(reply, kAnswerTtl);
        append16(reply, 4);
        reply.append(QByteArray("\x7f\x00\x00\x01", 4));
    }
    return reply;
}

} // namespace devservice
