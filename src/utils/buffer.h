// The worker's bounds-checked block of bytes (the web console's keys, tokens and digests are
// quillutils::Buffer, a type of its own). The packet-forwarder datagram encoder lays each
// datagram out in one: single bytes, a little-endian token, the gateway identifier and texts at
// given positions; a view of the used part then gives the datagram's bytes.
//
// A buffer either owns its bytes or is a view into another buffer's bytes; a view keeps its
// parent alive. Buffers never grow. Every failure is a `BufferOutOfBoundError`.
#pragma once

#include "utils/errors.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::utils {

TAVRIN_ERROR_KIND(BufferError, CatchableError);
TAVRIN_ERROR_KIND(BufferOutOfBoundError, BufferError);

class PacketBuffer;
using PacketBufferRef = std::shared_ptr<PacketBuffer>;

class PacketBuffer {
public:
    // Use `newPacketBuffer`; public only for std::make_shared.
    struct Private {};
    PacketBuffer(Private, PacketBufferRef parent, int64_t size, uint8_t* data, std::unique_ptr<uint8_t[]> owned);
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // None for an owning buffer; otherwise the buffer whose bytes this view shares.
    const PacketBufferRef& parent() const { return parent_; }
    int64_t size() const { return size_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }

    // Writes check the end only: pos < 0 or pos + n > size fails with
    // "Out of bound write is forbidden" and writes nothing.
    void write(int64_t pos, uint8_t byte);
    void write(int64_t pos, const void* bytes, int64_t length);
    void write(int64_t pos, std::string_view text);  // no terminator
    // Byte after byte, each checked: bytes before the end are written before the failure.
    void write(int64_t pos, const std::array<uint8_t, 8>& bytes);
    // Low byte at pos, high byte at pos + 1.
    void writeLittle(int64_t pos, uint16_t value);

    // Reads and single-byte sets fail with "Reading buffer at position <i>/<size>" outside
    // 0 .. size - 1.
    uint8_t* pos(int64_t i);
    uint8_t operator[](int64_t i) const;
    void set(int64_t i, uint8_t byte);

    // View of bytes a to b inclusive sharing this buffer's memory; b < a or b >= size fails with
    // the text "<a> .. <b>", a negative a with the read text for a.
    PacketBufferRef range(int64_t a, int64_t b);

    // RFC 4648 base64, standard alphabet, "=" padding.
    std::string base64() const;
    std::string b64() const { return base64(); }

    // The size bytes as text, byte for byte (zero bytes included).
    std::string toString() const;

private:
    void checkWrite(int64_t pos, int64_t length) const;
    void checkRead(int64_t i) const;

    PacketBufferRef self() const;

    PacketBufferRef parent_;
    int64_t size_;
    uint8_t* data_;
    std::unique_ptr<uint8_t[]> owned_;
    std::weak_ptr<PacketBuffer> weakSelf_;
    friend PacketBufferRef newPacketBuffer(int64_t size);
};

// Owning buffer of size bytes (at least one byte of storage; the bytes are not cleared).
PacketBufferRef newPacketBuffer(int64_t size);

}  // namespace tavrin::utils
