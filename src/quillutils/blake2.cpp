/*
 * Computes BLAKE2b digests and random salts through the function table that sodium() returns.
 */
#include "quillutils/blake2.h"

#include "quillutils/libsodium.h"

using tavrin::utils::CatchableError;

namespace quillutils {

Buffer genBlake2bSalt() { return newBufferRandomized(12); }

Buffer blake2b(const Buffer& data, const std::optional<Buffer>& key) {
    const SodiumApi& na = sodium();
    // The digest has libsodium's minimum generic-hash length, 16 bytes, which is the size the
    // header promises.
    Buffer out = newBuffer(static_cast<std::int64_t>(na.crypto_generichash_blake2b_bytes_min()));
    // Without a key, a null pointer and length 0 are passed, which libsodium treats as an unkeyed
    // hash.
    const unsigned char* keyBytes = key ? key->data() : nullptr;
    std::size_t keyLen = key ? static_cast<std::size_t>(key->len()) : 0;
    int rc = na.crypto_generichash_blake2b(out.data(), static_cast<std::size_t>(out.len()), data.data(),
                                           static_cast<unsigned long long>(data.len()), keyBytes, keyLen);
    if (rc != 0) throw CatchableError("BLAKE2b refused its arguments (key of " + std::to_string(keyLen) + " bytes)");
    return out;
}

}  // namespace quillutils
