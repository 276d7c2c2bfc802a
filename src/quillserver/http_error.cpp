/*
 * Maps each HttpErrorCode to its fixed text and builds the HttpException that handlers throw,
 * together with its JSON error body. newHttpException takes the body text from the table when no
 * message is given, and raiseHttpException throws what it builds. The two newJsonError overloads
 * shape {"error":{"code","message"}}, one from a caught exception and one straight from a code. A
 * code alone therefore gives the same body as an exception carrying that code with no message.
 */
#include "quillserver/http_error.h"

using tavrin::utils::Json;

namespace quillserver {

// Values outside the table, which the 16-bit enum can still hold, match no case and reach the
// empty return below; an enumerator added without a case here gets the empty text as well.
std::string_view errorCodeText(HttpErrorCode code) {
    using C = HttpErrorCode;
    switch (code) {
        case C::UnspecifiedError: return "Unspecified error";
        case C::InternalError: return "Internal error";
        case C::NotImplemented: return "Not implemented";
        case C::GetMethodIsRequired: return "GET method is required";
        case C::PostMethodIsRequired: return "POST method is required";
        case C::PutMethodIsRequired: return "PUT method is required";
        case C::PatchMethodIsRequired: return "PATCH method is required";
        case C::DeleteMethodIsRequired: return "DELETE method is required";
        case C::MissingQuery: return "Missing query";
        case C::MissingHeader: return "Missing header";
        case C::MissingBody: return "Missing body";
        case C::MissingField: return "Missing field";
        case C::Unknown: return "Unknown";
        case C::UnknownPath: return "Unknown path";
        case C::UnknownId: return "Unknown ID";
        case C::UnknownDataSourceKind: return "Unknown data source kind";
        case C::UnknownUsername: return "Unknown username";
        case C::UnknownAccountRole: return "Unknown account role";
        case C::UnknownOwnerToken: return "Unknown owner token";
        case C::UnknownField: return "Unknown field";
        case C::UnknownFormat: return "Unknown format";
        case C::UnknownRequester: return "Unknown requester";
        case C::Invalid: return "Invalid";
        case C::InvalidFormat: return "Invalid format";
        case C::InvalidJsonFormat: return "Invalid JSON format";
        case C::InvalidDataSourceKind: return "Invalid data source kind";
        case C::InvalidTimeFormat: return "Invalid time format. Time must be in form of 2006-01-02T03:04:05.000Z";
        case C::InvalidNonce: return "Invalid nonce";
        case C::InvalidMessageSize: return "Invalid message size";
        case C::InvalidLimit: return "Invalid limit";
        case C::InvalidId: return "Invalid ID";
        case C::InvalidPassword: return "Invalid password";
        case C::InvalidAuthToken: return "Invalid auth token";
        case C::InvalidAccountId: return "Invalid account ID";
        case C::InvalidUsername: return "Invalid username";
        case C::InvalidEventPin: return "Invalid eventPin";
        case C::InvalidFilter: return "Invalid filter";
        case C::Mismatch: return "Mismatch";
        case C::ChecksumsMismatch: return "Checksums mismatch";
        case C::MacsMismatch: return "Message Authentication Codes mismatch";
        case C::MessageSizesMismatch: return "Message sizes mismatch";
        case C::PasswordMismatch: return "Password mismatch";
        case C::ExceedLimit: return "Exceed limit";
        case C::ExceedMaxItems: return "Exceed maximum number of items";
        case C::ExceedMaxSubscriptions: return "Exceed maximum number of subscriptions";
        case C::ExceedMaxConnections: return "Exceed maximum number of connections";
        case C::Duplicated: return "Duplicated";
        case C::DuplicatedUsername: return "Duplicated username";
        case C::OldPassword: return "Old password";
        case C::ExpiredAuthToken: return "Expired auth token";
        case C::Forbidden: return "Forbidden";
        case C::PrivilegedAccountOnly: return "Privileged account only";
        case C::InsufficientAccessRight: return "Insufficient access right";
        case C::AnotherSessionEstablished: return "Another session has already established";
    }
    return "";
}

HttpException newHttpException(std::int64_t httpCode, HttpErrorCode code, const std::string& message,
                               const std::string& errorText) {
    // The body text falls back to the table text only when the message is empty: (404,
    // UnknownPath) with no message gives "Unknown path" in the JSON body.
    std::string bodyMessage = message.empty() ? std::string(errorCodeText(code)) : message;
    // what() falls back to the message argument, never to the table text, so with both strings
    // empty what() is empty while the body still carries the table text.
    return HttpException(httpCode, static_cast<std::int64_t>(code), std::move(bodyMessage),
                         errorText.empty() ? message : errorText);
}

void raiseHttpException(std::int64_t httpCode, HttpErrorCode code, const std::string& message,
                        const std::string& errorText) {
    throw newHttpException(httpCode, code, message, errorText);
}

// Only code and message reach the body; httpCode becomes the reply's status in the error hook
// instead, and what() is left out.
Json newJsonError(const HttpException& error) {
    Json inner = Json::object();
    inner["code"] = error.code;
    inner["message"] = error.message;
    Json result = Json::object();
    result["error"] = std::move(inner);
    return result;
}

Json newJsonError(HttpErrorCode code) {
    // The status 0 of this temporary exception never reaches the JSON, so whoever sends this body
    // chooses the reply status.
    return newJsonError(HttpException(0, static_cast<std::int64_t>(code), std::string(errorCodeText(code)), ""));
}

}  // namespace quillserver
