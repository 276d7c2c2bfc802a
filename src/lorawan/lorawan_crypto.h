// LoRaWAN 1.0.x security functions: one-block AES-128, AES-CMAC (RFC 4493) and its 4-byte MIC,
// session key derivation, and ECB decryption of whole blocks (the join-accept encoding).
// The block cipher comes from libcrypto; everything on top of it is here.
#pragma once

#include "lorawan/lorawan_utils.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::lorawan {

// An AES-128 key with its encryption schedule expanded once. Plain value; copying is cheap.
// Results never depend on whether a schedule is reused or expanded per call.
class Aes128 {
public:
    explicit Aes128(const AesKey& key);
    Block encrypt(const Block& block) const;
    void encryptInPlace(uint8_t* block16) const;

private:
    alignas(16) uint32_t schedule_[61];  // room for libcrypto's AES_KEY (60 words + rounds)
};

// A CMAC key: its cipher and its two RFC 4493 subkeys, derived once.
struct CmacKey {
    explicit CmacKey(const AesKey& key);
    Aes128 cipher;
    Block k1;
    Block k2;
};

// Incremental AES-CMAC: feed any number of pieces, then take the tag once.
class CmacStream {
public:
    explicit CmacStream(const CmacKey& key) : key_(key) {}
    void update(std::span<const uint8_t> data);
    Block finish();

private:
    const CmacKey& key_;
    Block x_{};
    Block buffer_{};
    std::size_t buffered_ = 0;
    bool any_ = false;
};

struct SessionKeys {
    AesKey nwkSKey;
    AesKey appSKey;
};

struct CmacSubkeys {
    Block k1;
    Block k2;
};

Block aes128Encrypt(const AesKey& key, const Block& block);
CmacSubkeys aes128cmacSubkeys(const AesKey& key);
// The block as a 128-bit number (byte 0 most significant) shifted left one bit.
Block shiftLeft1(const Block& block);
// Bytes 16*i .. 16*i+15 of the message, zero-filled past its end.
Block getMessageBlock(std::span<const uint8_t> message, std::size_t i);
// Bytes 16*i .. end, then 0x80, then zeros up to 16 bytes (RFC 4493 padding).
Block getPaddedMessageBlock(std::span<const uint8_t> message, std::size_t i);
Block aes128Cmac(const AesKey& key, std::span<const uint8_t> message);
Block aes128Cmac(const CmacKey& key, std::span<const uint8_t> message);
// The first four bytes of the CMAC tag.
Mic cmac(const AesKey& key, std::span<const uint8_t> message);
Mic cmac(const CmacKey& key, std::span<const uint8_t> message);
// LoRaWAN 1.0.x join: NwkSKey and AppSKey from the AppKey, AppNonce, NetID and DevNonce.
SessionKeys initSessionKeys(const AesKey& appKey, const NetId& netId, const AppNonce& appNonce,
                            const DevNonce& devNonce);
// Every 16-byte block decrypted on its own (ECB). A length that is not a multiple of 16 raises
// LoraWanAssertionError.
Bytes aes128Decrypt(const AesKey& key, std::span<const uint8_t> data);

}  // namespace tavrin::lorawan
