#pragma once

// What every fuzz target shares: the input as bytes, and a check whose failure ends the run so that
// libFuzzer keeps the input that broke it.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

inline QByteArray fuzzInput(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

#define FUZZ_EXPECT(condition)                                                                          \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition);              \
            std::abort();                                                                               \
        }                                                                                               \
    } while (false)

// A record that reads is written and read again: the second reading gives the same record.
template <typename Record>
void expectEncodedRoundTrip(const Record &record)
{
    const std::optional<Record> reread = Record::decode(record.encode());
    FUZZ_EXPECT(reread && *reread == record);
}

// For records read from JSON: one that reads is written, and the written form reads and writes the
// same text again (a time loses its fraction of a second on the first writing, nothing after).
// Returns the written form, or nothing when the input does not read as a Record.
template <typename Record>
std::optional<QByteArray> expectStableWrittenForm(const QByteArray &input)
{
    const std::optional<Record> record = Record::fromJson(input);
    if (!record)
        return std::nullopt;
    const QByteArray written = record->toJson();
    const std::optional<Record> reread = Record::fromJson(written);
    FUZZ_EXPECT(reread);
    FUZZ_EXPECT(reread->toJson() == written);
    return written;
}
