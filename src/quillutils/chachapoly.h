// ChaCha20-Poly1305 authenticated encryption (RFC 8439, 96-bit nonce) on libsodium, with key and
// nonce generation. A sealed message is the ciphertext followed by the 16-byte tag.
#pragma once

#include "quillutils/buffer.h"

#include <optional>

namespace quillutils {

// Base of the family; never raised itself.
TAVRIN_ERROR_KIND(ChaChaPolyException, tavrin::utils::CatchableError);
// "Key size must be 32 bytes"
TAVRIN_ERROR_KIND(InvalidKeySizeError, ChaChaPolyException);
// "Nonce size must be 12 bytes"
TAVRIN_ERROR_KIND(InvalidNonceSizeError, ChaChaPolyException);
// "Encryption failed"
TAVRIN_ERROR_KIND(AeadException, ChaChaPolyException);
// "verification failed": the tag does not verify, or the sealed message is shorter than a tag.
TAVRIN_ERROR_KIND(VerificationFailedException, ChaChaPolyException);
// "verification failed": any other refusal of the decryption.
TAVRIN_ERROR_KIND(DecryptionFailedException, ChaChaPolyException);

// libsodium's sizes: 32, 12 and 16 bytes.
std::size_t chachaPolyKeySize();
std::size_t chachapolyNonceSize();
std::size_t chachapolyMacSize();

// A new random 32-byte key.
Buffer genChachapolyKey();
// A new random nonce of chachapolyNonceSize() bytes.
Buffer genChachapolyNonce();

// Seals the message (with optional associated data): message length + 16 bytes. The key size is
// checked before the nonce size.
Buffer chachapolyEncrypt(const Buffer& key, const Buffer& nonce, const Buffer& message,
                         const std::optional<Buffer>& associatedData = std::nullopt);
// Opens a sealed message made without associated data: sealed length - 16 bytes.
Buffer chachapolyDecrypt(const Buffer& key, const Buffer& nonce, const Buffer& sealed);

}  // namespace quillutils
