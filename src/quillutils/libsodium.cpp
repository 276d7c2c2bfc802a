/*
 * Binds the libsodium functions the crypto code uses by loading the shared library at run time and
 * filling one table of function pointers.
 */
#include "quillutils/libsodium.h"

#include "dynlib/dynlib.h"

namespace quillutils {

const SodiumApi& sodium() {
    // A function-local static is initialised once, even when first calls race, so opening,
    // importing and initialising happen only on the first call and every later call returns the
    // same table.
    static const SodiumApi api = [] {
        void* lib = dynlib::openFirst({"libsodium.so"}, "libsodium.so");
        SodiumApi a{};
        // Each import fills one pointer by symbol name; sodium_init runs only after all are bound
        // and before the table is handed to any caller.
        dynlib::import(lib, a.sodium_init, "sodium_init");
        dynlib::import(lib, a.randombytes_buf, "randombytes_buf");
        dynlib::import(lib, a.sodium_memcmp, "sodium_memcmp");
        dynlib::import(lib, a.crypto_generichash_blake2b, "crypto_generichash_blake2b");
        dynlib::import(lib, a.crypto_generichash_blake2b_bytes_min, "crypto_generichash_blake2b_bytes_min");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_keygen, "crypto_aead_chacha20poly1305_keygen");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_ietf_keybytes, "crypto_aead_chacha20poly1305_ietf_keybytes");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_ietf_npubbytes, "crypto_aead_chacha20poly1305_ietf_npubbytes");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_ietf_abytes, "crypto_aead_chacha20poly1305_ietf_abytes");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_ietf_encrypt, "crypto_aead_chacha20poly1305_ietf_encrypt");
        dynlib::import(lib, a.crypto_aead_chacha20poly1305_ietf_decrypt, "crypto_aead_chacha20poly1305_ietf_decrypt");
        // 0 once started, 1 when it already was; -1 only when it cannot start at all (no randomness).
        if (a.sodium_init() < 0) dynlib::initialisationFailed("libsodium.so");
        return a;
    }();
    return api;
}

}  // namespace quillutils
