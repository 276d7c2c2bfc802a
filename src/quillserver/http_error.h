// HTTP errors of the server framework: the table of numeric error codes with their fixed texts,
// the error that handlers raise to have a request answered with an error, and its JSON body
// {"error":{"code":<code>,"message":<text>}}.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillserver {

using tavrin::utils::Json;

// Error codes; the first two digits give the group (10 internal, 21 method or missing part,
// 22 unknown item, 23 invalid, 24 mismatch, 25 limit, 26 duplicate, 27 out of date, 28 forbidden).
// Any 16-bit value may be held; values outside the table have the empty text.
enum class HttpErrorCode : std::uint16_t {
    UnspecifiedError = 10000,
    InternalError = 10001,
    NotImplemented = 10002,
    GetMethodIsRequired = 21010,
    PostMethodIsRequired = 21011,
    PutMethodIsRequired = 21012,
    PatchMethodIsRequired = 21013,
    DeleteMethodIsRequired = 21014,
    MissingQuery = 21022,
    MissingHeader = 21023,
    MissingBody = 21024,
    MissingField = 21031,
    Unknown = 22000,
    UnknownPath = 22001,
    UnknownId = 22002,
    UnknownDataSourceKind = 22003,
    UnknownUsername = 22004,
    UnknownAccountRole = 22005,
    UnknownOwnerToken = 22006,
    UnknownField = 22007,
    UnknownFormat = 22008,
    UnknownRequester = 22009,
    Invalid = 23000,
    InvalidFormat = 23001,
    InvalidJsonFormat = 23002,
    InvalidDataSourceKind = 23003,
    InvalidTimeFormat = 23004,
    InvalidNonce = 23005,
    InvalidMessageSize = 23006,
    InvalidLimit = 23007,
    InvalidId = 23008,
    InvalidPassword = 23009,
    InvalidAuthToken = 23010,
    InvalidAccountId = 23011,
    InvalidUsername = 23012,
    InvalidEventPin = 23013,
    InvalidFilter = 23014,
    Mismatch = 24000,
    ChecksumsMismatch = 24001,
    MacsMismatch = 24002,
    MessageSizesMismatch = 24003,
    PasswordMismatch = 24004,
    ExceedLimit = 25000,
    ExceedMaxItems = 25001,
    ExceedMaxSubscriptions = 25002,
    ExceedMaxConnections = 25003,
    Duplicated = 26000,
    DuplicatedUsername = 26001,
    OldPassword = 27001,
    ExpiredAuthToken = 27002,
    Forbidden = 28000,
    PrivilegedAccountOnly = 28001,
    InsufficientAccessRight = 28002,
    AnotherSessionEstablished = 28003,
};

// The fixed text of a code; "" for a value outside the table.
std::string_view errorCodeText(HttpErrorCode code);

struct HttpException : tavrin::utils::CatchableError {
    HttpException(std::int64_t httpCode, std::int64_t code, std::string message, const std::string& errorText)
        : tavrin::utils::CatchableError(errorText), httpCode(httpCode), code(code), message(std::move(message)) {}
    const char* kind() const noexcept override { return "HttpException"; }

    std::int64_t httpCode;  // status of the reply
    std::int64_t code;      // the HttpErrorCode carried in the JSON body
    std::string message;    // the text carried in the JSON body
};

// `message` is the given message text, or the code's text when that is empty; the error text
// (what()) is the given error text, or else the message text argument (never the code's text).
HttpException newHttpException(std::int64_t httpCode, HttpErrorCode code, const std::string& message = {},
                               const std::string& errorText = {});
[[noreturn]] void raiseHttpException(std::int64_t httpCode, HttpErrorCode code, const std::string& message = {},
                                     const std::string& errorText = {});

Json newJsonError(const HttpException& error);
Json newJsonError(HttpErrorCode code);

}  // namespace quillserver
