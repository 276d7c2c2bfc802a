/*
 * Seals and opens login tokens as base64 of a random nonce followed by the ChaCha20-Poly1305
 * output, and issues and checks device cookies signed with a keyed BLAKE2b digest of a random id
 * and the user name. Both depend on the account's stored salt: the token payload carries it as its
 * stamp and tokenIsCurrent compares it, while the cookie key is built from the stored hash and
 * salt.
 */
#include "web/auth.h"

#include "quillutils/blake2.h"
#include "quillutils/chachapoly.h"
#include "quillutils/libsodium.h"
#include "utils/json_read.h"
#include "web/model/account_model.h"

#include <algorithm>

using quillutils::Buffer;
using quillutils::ChaChaPolyException;
using quillutils::base64;
using quillutils::chachapolyDecrypt;
using quillutils::chachapolyEncrypt;
using quillutils::chachapolyNonceSize;
using quillutils::decodeHex;
using quillutils::genChachapolyNonce;
using quillutils::newBuffer;
using quillutils::newBufferB64;
using quillutils::toString;
using tavrin::utils::Json;
using tavrin::utils::jsonFind;

namespace tavrin::web {

namespace {

// 16 random bytes written as 32 hexadecimal digits, so a cookie has 32 + 1 + 32 = 65 characters.
constexpr std::size_t kDeviceIdBytes = 16;
constexpr std::size_t kDeviceIdDigits = 2 * kDeviceIdBytes;
// Id, ".", signature (a 16-byte digest).
constexpr std::size_t kDeviceCookieChars = kDeviceIdDigits + 1 + 32;

// The signature of an id for the account: BLAKE2b over the id's digits and the user name, keyed
// with the account's stored hash and salt.
std::string deviceSignature(const Account& account, std::string_view idDigits) {
    // The key is the decoded hash bytes followed by the decoded salt bytes; decodeHex raises
    // BufferValueError when either stored value is not hexadecimal, and deviceCookieId treats that
    // as no match.
    Buffer key = decodeHex(account.password_hash) & decodeHex(account.password_salt);
    std::string message = "device cookie\n";
    // The id always has 32 digits, so where it ends and the user name begins is never ambiguous.
    message += idDigits;
    message += account.username;
    return quillutils::hex(quillutils::blake2b(newBuffer(message), key));
}

// Uppercase only, as the issued ids and signatures are, so a value with lowercase digits is
// skipped rather than compared.
bool isUpperHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string encodeAuthToken(const quillutils::Buffer& key, const Json& payload) {
    Buffer nonce = genChachapolyNonce();
    Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(payload.dump()));
    return base64(nonce & sealed);
}

Json decodeAuthToken(const quillutils::Buffer& key, const std::string& token) {
    Buffer bytes = newBufferB64(token);
    auto nonceSize = static_cast<std::int64_t>(chachapolyNonceSize());
    // Only buffers longer than the 12-byte nonce go on to decryption.
    if (bytes.len() - nonceSize <= 0) throw InvalidTokenError("Invalid size: " + token);
    Buffer nonce = bytes.range(0, nonceSize - 1);
    Buffer sealed = bytes.rangeToEnd(nonceSize, 1);
    Buffer plaintext;
    try {
        plaintext = chachapolyDecrypt(key, nonce, sealed);
    } catch (const ChaChaPolyException&) {
        throw InvalidTokenError("Invalid MAC: " + token);
    }
    // Plaintext that verified but is not JSON gets the same "Invalid MAC" error, so callers see
    // one kind of failure for any bad token.
    try {
        return Json::parse(toString(plaintext));
    } catch (const Json::exception&) {
        throw InvalidTokenError("Invalid MAC: " + token);
    }
}

Json loginTokenPayload(sqlite3* db, const std::string& username) {
    Account account = getAccount(db, username);
    return Json{{"username", username}, {"stamp", account.password_salt}};
}

std::string issueDeviceCookie(sqlite3* db, const std::string& username) {
    Account account = getAccount(db, username);
    std::string id = quillutils::hex(quillutils::newBufferRandomized(kDeviceIdBytes));
    return id + "." + deviceSignature(account, id);
}

std::optional<std::string> deviceCookieId(sqlite3* db, const std::string& username,
                                          const std::vector<std::string>& values) {
    // Looked up only once a value has the cookie's shape, and then at most once for all values.
    std::optional<Account> account;
    for (const std::string& value : values) {
        // Values of the wrong length, or without the dot at position 32, are skipped.
        if (value.size() != kDeviceCookieChars || value[kDeviceIdDigits] != '.') continue;
        std::string_view id = std::string_view(value).substr(0, kDeviceIdDigits);
        std::string_view signature = std::string_view(value).substr(kDeviceIdDigits + 1);
        if (!isUpperHexDigits(id) || !isUpperHexDigits(signature)) continue;
        if (!account) {
            try {
                account = getAccount(db, username);
            } catch (const UserNotFoundError&) {
                return std::nullopt;
            }
        }
        std::string expected;
        try {
            expected = deviceSignature(*account, id);
        } catch (const quillutils::BufferValueError&) {
            return std::nullopt;  // a stored hash or salt that is not hexadecimal signs nothing
        }
        // Compared with libsodium's constant-time comparison; both sides are 32 characters because
        // the length was checked above.
        if (quillutils::sodium().sodium_memcmp(expected.data(), signature.data(), expected.size()) == 0) {
            return std::string(id);
        }
    }
    return std::nullopt;
}

std::string deviceCookieHeader(const std::string& value, const std::string& path) {
    return std::string(kDeviceCookieName) + "=" + value + "; Path=" + path +
           "; Max-Age=" + std::to_string(kDeviceCookieLifetime.count()) + "; HttpOnly; SameSite=Strict";
}

bool tokenIsCurrent(sqlite3* db, const Json& payload) {
    const Json* name = jsonFind(payload, "username");
    // A payload with no string username passes, like one naming no account; only a known account
    // is held to its stamp.
    if (name == nullptr || !name->is_string()) return true;
    Account account;
    try {
        account = getAccount(db, name->get<std::string>());
    } catch (const UserNotFoundError&) {
        return true;
    }
    const Json* stamp = jsonFind(payload, "stamp");
    // A missing, non-string or different stamp fails, for example a token issued before the salt
    // changed.
    return stamp != nullptr && stamp->is_string() && stamp->get<std::string>() == account.password_salt;
}

}  // namespace tavrin::web
