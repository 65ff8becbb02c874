#pragma once

#include <QByteArray>

#include <optional>

namespace devservice {

// A well-formed reply to a DNS query in wire format (RFC 1035): the query's id and first question,
// recursion available, no error, and for an A question one answer of 127.0.0.1. No value when the
// bytes are not a query with a readable question.
std::optional<QByteArray> answerDnsQuery(const QByteArray &query);

} // namespace devservice
