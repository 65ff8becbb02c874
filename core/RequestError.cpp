/*
 * Turns the variant inside RequestError into text by visiting it with one lambda for each
 * alternative. description() gives the short text and fullDescription() the form that names the
 * kind of error. Texts for NetworkError and APIError are built here, while transport and JSON
 * errors arrive with both forms ready-made. A new alternative in the variant needs a lambda in
 * both visits, or the build fails.
 */
#include "core/RequestError.h"

namespace {

// Merges lambdas into one callable for std::visit; the using-declaration puts their call operators
// into one overload set, as the calls would otherwise be ambiguous.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

QString networkErrorName(NetworkError::Kind kind)
{
    switch (kind) {
    case NetworkError::Kind::serverError: return QStringLiteral("serverError");
    case NetworkError::Kind::invalidURL: return QStringLiteral("invalidURL");
    case NetworkError::Kind::noData: return QStringLiteral("noData");
    }
    return {};
}

} // namespace

QString NetworkError::description() const
{
    switch (kind) {
    case Kind::serverError: return QStringLiteral("Server error: %1").arg(status);
    case Kind::invalidURL: return QStringLiteral("Invalid URL");
    case Kind::noData: return QStringLiteral("No data received from server");
    }
    return {};
}

QString RequestError::description() const
{
    return std::visit(Overloaded{
                          [](const NetworkError &e) { return e.description(); },
                          // The service's error body supplies no text of its own.
                          [](const APIError &) { return QStringLiteral("The operation couldn't be completed. (APIError)"); },
                          [](const TransportError &e) { return e.description; },
                          [](const JsonRecord::CodingError &e) { return e.description; },
                          [](const LaunchError &e) { return e.description; },
                      },
                      m_value);
}

QString RequestError::fullDescription() const
{
    return std::visit(Overloaded{
                          [](const NetworkError &e) {
                              // Status 503 prints NetworkError.serverError(503); the other kinds
                              // carry no status, so just their name is added.
                              return e.kind == NetworkError::Kind::serverError
                                         ? QStringLiteral("NetworkError.serverError(%1)").arg(e.status)
                                         : QStringLiteral("NetworkError.") + networkErrorName(e.kind);
                          },
                          [](const APIError &e) {
                              // Both texts go in through one arg() call, so a "%2" inside the
                              // error text isn't taken for a placeholder. An absent message prints
                              // nil without quotes.
                              return QStringLiteral("APIError(error: \"%1\", message: %2)")
                                  .arg(e.error, e.message ? QStringLiteral("\"%1\"").arg(*e.message)
                                                          : QStringLiteral("nil"));
                          },
                          [](const TransportError &e) { return e.fullDescription; },
                          [](const JsonRecord::CodingError &e) { return e.fullDescription; },
                          [](const LaunchError &e) { return QStringLiteral("LaunchError: ") + e.description; },
                      },
                      m_value);
}
