#pragma once

#include "APIError.h"
#include "JsonDecoding.h"

#include <QString>

#include <optional>
#include <variant>

// A failure of the network layer itself (no connection, time-out, TLS, cancel),
// passed on with Qt's own description.
struct TransportError {
    int code = 0; // QNetworkReply::NetworkError
    QString text;
    QString description() const { return text; }
};

// Everything a backend call can fail with: the client's own errors, a document
// that does not read, or the transport's error, each keeping its description.
class ClientError {
public:
    ClientError(APIError e) : m_error(std::move(e)) {}
    ClientError(DecodingError e) : m_error(std::move(e)) {}
    ClientError(TransportError e) : m_error(std::move(e)) {}

    QString description() const;
    const APIError* api() const { return std::get_if<APIError>(&m_error); }
    const DecodingError* decoding() const { return std::get_if<DecodingError>(&m_error); }
    const TransportError* transport() const { return std::get_if<TransportError>(&m_error); }
    bool is(APIError::Kind kind) const { return api() && api()->kind == kind; }

private:
    std::variant<APIError, DecodingError, TransportError> m_error;
};

inline QString ClientError::description() const
{
    return std::visit(
        [](const auto& e) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, APIError>)
                return e.errorDescription();
            else
                return e.description();
        },
        m_error);
}

// The value of a call or its error.
template <class T> class Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(ClientError error) : m_state(std::in_place_index<1>, std::move(error)) {}
    Result(APIError error) : Result(ClientError(std::move(error))) {}
    Result(DecodingError error) : Result(ClientError(std::move(error))) {}
    Result(TransportError error) : Result(ClientError(std::move(error))) {}

    bool ok() const { return m_state.index() == 0; }
    const T& value() const { return std::get<0>(m_state); }
    T& value() { return std::get<0>(m_state); }
    const ClientError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, ClientError> m_state;
};
