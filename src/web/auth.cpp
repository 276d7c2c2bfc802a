#include "web/auth.h"

#include "quillutils/chachapoly.h"
#include "utils/json_read.h"
#include "web/model/account_model.h"

using quillutils::Buffer;
using quillutils::ChaChaPolyException;
using quillutils::base64;
using quillutils::chachapolyDecrypt;
using quillutils::chachapolyEncrypt;
using quillutils::chachapolyNonceSize;
using quillutils::genChachapolyNonce;
using quillutils::newBuffer;
using quillutils::newBufferB64;
using quillutils::toString;
using tavrin::utils::Json;
using tavrin::utils::jsonFind;

namespace tavrin::web {

std::string encodeAuthToken(const quillutils::Buffer& key, const Json& payload) {
    Buffer nonce = genChachapolyNonce();
    Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(payload.dump()));
    return base64(nonce & sealed);
}

Json decodeAuthToken(const quillutils::Buffer& key, const std::string& token) {
    Buffer bytes = newBufferB64(token);
    auto nonceSize = static_cast<std::int64_t>(chachapolyNonceSize());
    if (bytes.len() - nonceSize <= 0) throw InvalidTokenError("Invalid size: " + token);
    Buffer nonce = bytes.range(0, nonceSize - 1);
    Buffer sealed = bytes.rangeToEnd(nonceSize, 1);
    Buffer plaintext;
    try {
        plaintext = chachapolyDecrypt(key, nonce, sealed);
    } catch (const ChaChaPolyException&) {
        throw InvalidTokenError("Invalid MAC: " + token);
    }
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

bool tokenIsCurrent(sqlite3* db, const Json& payload) {
    const Json* name = jsonFind(payload, "username");
    if (name == nullptr || !name->is_string()) return true;
    Account account;
    try {
        account = getAccount(db, name->get<std::string>());
    } catch (const UserNotFoundError&) {
        return true;
    }
    const Json* stamp = jsonFind(payload, "stamp");
    return stamp != nullptr && stamp->is_string() && stamp->get<std::string>() == account.password_salt;
}

}  // namespace tavrin::web
