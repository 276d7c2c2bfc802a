// Login tokens: a JSON payload sealed with ChaCha20-Poly1305 under the web context's token key,
// written as padded base64 of nonce (12 bytes), ciphertext and tag (16 bytes). Nothing is stored
// on the server; a token is valid while it opens under the current key.
#pragma once

#include "quillutils/buffer.h"
#include "utils/errors.h"
#include "utils/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tavrin::web {

// "Invalid size: <token>" or "Invalid MAC: <token>", the token text as it was received.
TAVRIN_ERROR_KIND(InvalidTokenError, tavrin::utils::CatchableError);

// Seals the payload's compact JSON text under a fresh random nonce.
std::string encodeAuthToken(const quillutils::Buffer& key, const tavrin::utils::Json& payload);

// Opens a token. Text that is not padded base64 raises quillutils::BufferValueError unchanged;
// 12 bytes or fewer raise "Invalid size: <token>"; a token that does not verify under the key or
// whose plaintext is not JSON raises "Invalid MAC: <token>".
tavrin::utils::Json decodeAuthToken(const quillutils::Buffer& key, const std::string& token);

// What a login token carries: {"username":<name>,"stamp":<the account's password salt>}. The
// salt is drawn anew at every password change, so the stamp ties the token to the password it was
// issued under. UserNotFoundError when there is no such account.
tavrin::utils::Json loginTokenPayload(sqlite3* db, const std::string& username);

// Whether an opened token still belongs to its account's current password: its "stamp" equals the
// account's salt. A token whose "username" names no account passes, as the login guard does not
// require the account to exist; one whose account exists but whose stamp is missing or old fails.
bool tokenIsCurrent(sqlite3* db, const utils::Json& payload);

// Device cookies: a successful login gives the client a cookie that names a random id and is
// signed with the account's secret, its stored password hash and salt. Those never leave the
// server and both change at every password change, which retires every cookie issued before. A
// login that presents a valid one comes from a client that has logged in before with the right
// password; the login throttle lets it in on a bound of its own.
inline constexpr std::string_view kDeviceCookieName = "tavrin_device";
// How long a client keeps it.
inline constexpr std::chrono::seconds kDeviceCookieLifetime{std::chrono::hours(24 * 365)};

// A new cookie value for the account: the id as 32 uppercase hexadecimal digits, ".", and its
// signature as 32 more. UserNotFoundError when there is no such account.
std::string issueDeviceCookie(sqlite3* db, const std::string& username);

// The id of the first of the values that is a device cookie of this account under its current
// password; none when no value is one, or there is no such account.
std::optional<std::string> deviceCookieId(sqlite3* db, const std::string& username,
                                          const std::vector<std::string>& values);

// What Set-Cookie carries for the value: sent back only to `path` (the login route as the client
// reached it), never readable by the page's scripts, never sent by another site's requests, kept
// kDeviceCookieLifetime.
std::string deviceCookieHeader(const std::string& value, const std::string& path);

}  // namespace tavrin::web
