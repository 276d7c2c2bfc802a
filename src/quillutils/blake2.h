// Keyed BLAKE2b with a 16-byte digest (password hashes) and random 12-byte salts, on libsodium.
#pragma once

#include "quillutils/buffer.h"

#include <optional>

namespace quillutils {

// A new buffer of 12 random bytes.
Buffer genBlake2bSalt();

// The 16-byte BLAKE2b digest of the data, keyed with the key's bytes when one is given (keys of
// 0 to 64 bytes), unkeyed otherwise. A key that libsodium refuses raises CatchableError.
Buffer blake2b(const Buffer& data, const std::optional<Buffer>& key = std::nullopt);

}  // namespace quillutils
