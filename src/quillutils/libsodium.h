// Run-time binding of "libsodium.so". Call sites read `sodium().randombytes_buf(...)`; the library
// is opened (and initialised) on first use; the process opens it at start.
#pragma once

#include <sodium.h>

namespace quillutils {

struct SodiumApi {
    decltype(&::sodium_init) sodium_init;
    decltype(&::randombytes_buf) randombytes_buf;
    decltype(&::sodium_memcmp) sodium_memcmp;
    decltype(&::crypto_generichash_blake2b) crypto_generichash_blake2b;
    decltype(&::crypto_generichash_blake2b_bytes_min) crypto_generichash_blake2b_bytes_min;
    decltype(&::crypto_aead_chacha20poly1305_keygen) crypto_aead_chacha20poly1305_keygen;
    decltype(&::crypto_aead_chacha20poly1305_ietf_keybytes) crypto_aead_chacha20poly1305_ietf_keybytes;
    decltype(&::crypto_aead_chacha20poly1305_ietf_npubbytes) crypto_aead_chacha20poly1305_ietf_npubbytes;
    decltype(&::crypto_aead_chacha20poly1305_ietf_abytes) crypto_aead_chacha20poly1305_ietf_abytes;
    decltype(&::crypto_aead_chacha20poly1305_ietf_encrypt) crypto_aead_chacha20poly1305_ietf_encrypt;
    decltype(&::crypto_aead_chacha20poly1305_ietf_decrypt) crypto_aead_chacha20poly1305_ietf_decrypt;
};

const SodiumApi& sodium();

}  // namespace quillutils
