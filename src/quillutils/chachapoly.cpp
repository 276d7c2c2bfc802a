/*
 * Checks key and nonce sizes against libsodium's IETF ChaCha20-Poly1305 sizes, then seals or opens
 * messages through the bound library functions, throwing one of the header's error kinds on any
 * refusal. Each output buffer is allocated at its largest possible size and returned as a slice of
 * the length the library reports, so the caller gets a view that keeps that allocation alive.
 */
#include "quillutils/chachapoly.h"

#include "quillutils/libsodium.h"


namespace quillutils {

namespace {

// Throws on the first mismatch, key before nonce; both sizes are asked of the library on each call
// rather than held as constants.
void checkSizes(const Buffer& key, const Buffer& nonce) {
    const SodiumApi& na = sodium();
    std::size_t keySize = na.crypto_aead_chacha20poly1305_ietf_keybytes();
    if (static_cast<std::size_t>(key.len()) != keySize) {
        throw InvalidKeySizeError("Key size must be " + std::to_string(keySize) + " bytes");
    }
    std::size_t nonceSize = na.crypto_aead_chacha20poly1305_ietf_npubbytes();
    if (static_cast<std::size_t>(nonce.len()) != nonceSize) {
        throw InvalidNonceSizeError("Nonce size must be " + std::to_string(nonceSize) + " bytes");
    }
}

}  // namespace

std::size_t chachaPolyKeySize() { return sodium().crypto_aead_chacha20poly1305_ietf_keybytes(); }
std::size_t chachapolyNonceSize() { return sodium().crypto_aead_chacha20poly1305_ietf_npubbytes(); }
std::size_t chachapolyMacSize() { return sodium().crypto_aead_chacha20poly1305_ietf_abytes(); }

Buffer genChachapolyKey() {
    Buffer key = newBufferZeroized(32);
    sodium().crypto_aead_chacha20poly1305_keygen(key.data());
    return key;
}

Buffer genChachapolyNonce() { return newBufferRandomized(static_cast<std::int64_t>(chachapolyNonceSize())); }

Buffer chachapolyEncrypt(const Buffer& key, const Buffer& nonce, const Buffer& message,
                         const std::optional<Buffer>& associatedData) {
    checkSizes(key, nonce);
    const SodiumApi& na = sodium();
    // Room for the ciphertext plus the tag: a 5-byte message gets a 21-byte buffer.
    Buffer out = newBuffer(message.len() + static_cast<std::int64_t>(na.crypto_aead_chacha20poly1305_ietf_abytes()));
    unsigned long long produced = 0;
    // Without associated data the library gets a null pointer and a length of 0.
    const unsigned char* ad = associatedData ? associatedData->data() : nullptr;
    unsigned long long adLen = associatedData ? static_cast<unsigned long long>(associatedData->len()) : 0;
    int rc = na.crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &produced, message.data(),
                                                          static_cast<unsigned long long>(message.len()), ad, adLen,
                                                          nullptr, nonce.data(), key.data());
    if (rc != 0) throw AeadException("Encryption failed");
    return slice(out, 0, static_cast<std::int64_t>(produced));
}

Buffer chachapolyDecrypt(const Buffer& key, const Buffer& nonce, const Buffer& sealed) {
    checkSizes(key, nonce);
    const SodiumApi& na = sodium();
    auto tagSize = static_cast<std::int64_t>(na.crypto_aead_chacha20poly1305_ietf_abytes());
    // Checked before allocating, since a shorter input would hand newBuffer a negative size; a
    // sealed message of exactly 16 bytes opens to an empty buffer.
    if (sealed.len() < tagSize) throw VerificationFailedException("verification failed");
    Buffer out = newBuffer(sealed.len() - tagSize);
    unsigned long long produced = 0;
    int rc = na.crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &produced, nullptr, sealed.data(),
                                                          static_cast<unsigned long long>(sealed.len()), nullptr, 0,
                                                          nonce.data(), key.data());
    // The library answers -1 when the tag does not verify, which also covers a message sealed with
    // associated data, because none is passed here.
    if (rc == -1) throw VerificationFailedException("verification failed");
    if (rc != 0) throw DecryptionFailedException("verification failed");
    return slice(out, 0, static_cast<std::int64_t>(produced));
}

}  // namespace quillutils
