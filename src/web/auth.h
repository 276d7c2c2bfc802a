// Login tokens: a JSON payload sealed with ChaCha20-Poly1305 under the web context's token key,
// written as padded base64 of nonce (12 bytes), ciphertext and tag (16 bytes). Nothing is stored
// on the server; a token is valid while it opens under the current key.
#pragma once

#include "quillutils/buffer.h"
#include "utils/errors.h"
#include "utils/json.h"

#include <string>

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

}  // namespace tavrin::web
