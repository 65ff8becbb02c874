#pragma once

// Everything a device API operation can fail with, in one type: the client's own failures
// (`NetworkError`), the service's error body (`APIError`), the transport's error and the JSON
// reader's error. Callers look at the case they care about and log `description()` or
// `fullDescription()`.

#include "core/JsonRecord.h"
#include "core/Models.h"
#include "platform/Outcome.h"

#include <QString>

#include <optional>
#include <utility>
#include <variant>

// The client's own failures.
struct NetworkError {
    enum class Kind { serverError, invalidURL, noData };
    Kind kind;
    int status = 0; // serverError only

    static NetworkError serverError(int status) { return {Kind::serverError, status}; }
    static NetworkError invalidURL() { return {Kind::invalidURL}; }
    static NetworkError noData() { return {Kind::noData}; }

    QString description() const;
    bool operator==(const NetworkError &) const = default;
};

// No HTTP reply came back: refused, unreachable, timed out, TLS failure, cancelled.
struct TransportError {
    int code = 0;            // QNetworkReply::NetworkError
    QString description;     // user-facing text alone
    QString fullDescription; // complete printed form, domain and code included
};

// A child process that could not be started.
struct LaunchError {
    QString description;
};

class RequestError {
public:
    RequestError(NetworkError error) : m_value(error) {}
    RequestError(APIError error) : m_value(std::move(error)) {}
    RequestError(TransportError error) : m_value(std::move(error)) {}
    RequestError(JsonRecord::CodingError error) : m_value(std::move(error)) {}
    RequestError(LaunchError error) : m_value(std::move(error)) {}

    const NetworkError *networkError() const { return std::get_if<NetworkError>(&m_value); }
    const APIError *apiError() const { return std::get_if<APIError>(&m_value); }
    const TransportError *transportError() const { return std::get_if<TransportError>(&m_value); }
    const JsonRecord::CodingError *codingError() const { return std::get_if<JsonRecord::CodingError>(&m_value); }
    const LaunchError *launchError() const { return std::get_if<LaunchError>(&m_value); }

    // The localized, user-facing text.
    QString description() const;
    // The complete printed form, with the kind of error and its code.
    QString fullDescription() const;

private:
    std::variant<NetworkError, APIError, TransportError, JsonRecord::CodingError, LaunchError> m_value;
};

// A value or the error that kept it from coming.
template <typename T>
using Result = Outcome<T, RequestError>;

struct Success {};
using StatusResult = Result<Success>;
