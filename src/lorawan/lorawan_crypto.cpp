/*
 * Implements the LoRaWAN 1.0.x security primitives on top of libcrypto's single-block AES. Aes128
 * expands a key schedule once into fixed storage, CmacKey adds the two CMAC subkeys derived with
 * that cipher, and CmacStream chains blocks through the key's cipher into a tag. The one-shot
 * aes128Cmac and cmac run a stream over a whole message, and cmac keeps the first four tag bytes.
 * initSessionKeys encrypts two derivation blocks under the AppKey. aes128Decrypt runs
 * block-by-block ECB decryption with its own short-lived decrypt schedule.
 */
#include "lorawan/lorawan_crypto.h"

// The low-level AES interface is marked deprecated in OpenSSL 3 but stays available; it lets us
// keep an expanded key schedule in a plain value without a heap-allocated cipher context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <algorithm>

#include <cstring>
#include <new>

namespace tavrin::lorawan {

// Guards the placement of AES_KEY into Aes128::schedule_: a larger AES_KEY stops the build rather
// than overrunning the array.
static_assert(sizeof(AES_KEY) <= sizeof(uint32_t) * 61, "AES_KEY must fit the schedule storage");

namespace {
const AES_KEY* asAesKey(const uint32_t* storage) { return reinterpret_cast<const AES_KEY*>(storage); }

Block xorWith(Block a, const Block& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

Block shiftWithCarry(const Block& in) {
    Block out = shiftLeft1(in);
    // This is the RFC 4493 subkey step: when the bit shifted out of byte 0 was set, the low byte
    // is reduced with 0x87.
    if (in[0] & 0x80) out[15] ^= 0x87;
    return out;
}
}  // namespace

Aes128::Aes128(const AesKey& key) {
    std::memset(schedule_, 0, sizeof(schedule_));
    // The storage was zeroed above; placement new then creates a real AES_KEY object in it for the
    // library to fill.
    AES_KEY* k = new (schedule_) AES_KEY;
    AES_set_encrypt_key(key.data(), 128, k);
}

Block Aes128::encrypt(const Block& block) const {
    Block out;
    AES_encrypt(block.data(), out.data(), asAesKey(schedule_));
    return out;
}

void Aes128::encryptInPlace(uint8_t* block16) const { AES_encrypt(block16, block16, asAesKey(schedule_)); }

CmacKey::CmacKey(const AesKey& key) : cipher(key) {
    // L is the encryption of the all-zero block. K1 derives from L and K2 from K1, each by one
    // shift-and-reduce step.
    Block l = cipher.encrypt(Block{});
    k1 = shiftWithCarry(l);
    k2 = shiftWithCarry(k1);
}

void CmacStream::update(std::span<const uint8_t> data) {
    std::size_t pos = 0;
    if (!data.empty()) any_ = true;
    while (pos < data.size()) {
        // This check comes before the copy, so a block that fills buffer_ at the end of a call
        // stays there for finish. The cap of 16 keeps buffered_ within 0..16.
        if (buffered_ == 16) {
            // A full block followed by more data is not the last block: chain it now.
            for (std::size_t i = 0; i < 16; ++i) x_[i] ^= buffer_[i];
            key_.cipher.encryptInPlace(x_.data());
            buffered_ = 0;
        }
        std::size_t take = std::min<std::size_t>(16 - buffered_, data.size() - pos);
        std::memcpy(buffer_.data() + buffered_, data.data() + pos, take);
        buffered_ += take;
        pos += take;
    }
}

Block CmacStream::finish() {
    Block last;
    // A nonempty message that ends on a full block is XORed with K1. Anything else, the empty
    // message included, is padded with 0x80 and zeros and XORed with K2. Example: 20 bytes leave 4
    // buffered, so padded[4] = 0x80.
    if (any_ && buffered_ == 16) {
        last = xorWith(buffer_, key_.k1);
    } else {
        Block padded{};
        std::memcpy(padded.data(), buffer_.data(), buffered_);
        padded[buffered_] = 0x80;
        last = xorWith(padded, key_.k2);
    }
    Block tag = xorWith(last, x_);
    key_.cipher.encryptInPlace(tag.data());
    return tag;
}

Block aes128Encrypt(const AesKey& key, const Block& block) { return Aes128(key).encrypt(block); }

CmacSubkeys aes128cmacSubkeys(const AesKey& key) {
    CmacKey k(key);
    return {k.k1, k.k2};
}

Block shiftLeft1(const Block& block) {
    Block out;
    for (std::size_t i = 0; i < 16; ++i) {
        uint8_t next = i + 1 < 16 ? block[i + 1] : 0;
        out[i] = static_cast<uint8_t>(block[i] << 1 | next >> 7);
    }
    return out;
}

Block getMessageBlock(std::span<const uint8_t> message, std::size_t i) {
    Block out{};
    std::size_t start = 16 * i;
    for (std::size_t j = 0; j < 16 && start + j < message.size(); ++j) out[j] = message[start + j];
    return out;
}

Block getPaddedMessageBlock(std::span<const uint8_t> message, std::size_t i) {
    Block out{};
    std::size_t start = 16 * i;
    // At most 15 bytes are copied so the 0x80 marker at index n stays inside the block; past the
    // message's end n is 0 and the block is 0x80 followed by zeros.
    std::size_t n = start < message.size() ? std::min<std::size_t>(message.size() - start, 15) : 0;
    for (std::size_t j = 0; j < n; ++j) out[j] = message[start + j];
    out[n] = 0x80;
    return out;
}

Block aes128Cmac(const CmacKey& key, std::span<const uint8_t> message) {
    CmacStream stream(key);
    stream.update(message);
    return stream.finish();
}

Block aes128Cmac(const AesKey& key, std::span<const uint8_t> message) {
    // The temporary CmacKey lives until this call returns, which covers the CmacStream that refers
    // to it.
    return aes128Cmac(CmacKey(key), message);
}

Mic cmac(const CmacKey& key, std::span<const uint8_t> message) {
    Block tag = aes128Cmac(key, message);
    return {tag[0], tag[1], tag[2], tag[3]};
}

Mic cmac(const AesKey& key, std::span<const uint8_t> message) { return cmac(CmacKey(key), message); }

SessionKeys initSessionKeys(const AesKey& appKey, const NetId& netId, const AppNonce& appNonce,
                            const DevNonce& devNonce) {
    // Layout: byte 0 selects the key, bytes 1-3 hold AppNonce, 4-6 NetID and 7-8 DevNonce, and
    // bytes 9-15 stay zero. Each field is copied in its stored byte order.
    Block block{};
    std::memcpy(block.data() + 1, appNonce.data(), 3);
    std::memcpy(block.data() + 4, netId.data(), 3);
    std::memcpy(block.data() + 7, devNonce.data(), 2);
    Aes128 cipher(appKey);
    // 0x01 yields NwkSKey and 0x02 AppSKey, both from the same expanded schedule.
    block[0] = 0x01;
    AesKey nwk = cipher.encrypt(block);
    block[0] = 0x02;
    AesKey app = cipher.encrypt(block);
    return {nwk, app};
}

Bytes aes128Decrypt(const AesKey& key, std::span<const uint8_t> data) {
    if (data.size() % 16 != 0) throw LoraWanAssertionError("aes128Decrypt: data length is not a multiple of 16");
    AES_KEY k;
    AES_set_decrypt_key(key.data(), 128, &k);
    Bytes out(data.size());
    for (std::size_t i = 0; i < data.size(); i += 16) AES_decrypt(data.data() + i, out.data() + i, &k);
    // The expanded decryption key on the stack is overwritten before returning.
    OPENSSL_cleanse(&k, sizeof(k));
    return out;
}

}  // namespace tavrin::lorawan
