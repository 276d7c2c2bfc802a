#include "web/auth.h"

#include "quillutils/chachapoly.h"

std::string encodeAuthToken(const quillutils::Buffer& key, const Json& payload) {
    using namespace quillutils;
    Buffer nonce = genChachapolyNonce();
    Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(payload.dump()));
    return base64(nonce & sealed);
}

Json decodeAuthToken(const quillutils::Buffer& key, const std::string& token) {
    using namespace quillutils;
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
