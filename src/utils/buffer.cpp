/*
 * Implements owning buffers and the views over them. `newPacketBuffer` allocates the bytes and
 * stores a weak reference to the new buffer inside it. `range` uses that reference to give each
 * view a strong reference to its source. A view owns no bytes, so that reference is what keeps
 * them allocated. Every access checks its bounds and throws before touching memory.
 */
#include "utils/buffer.h"

#include "utils/base64.h"

#include <cstring>

namespace tavrin::utils {

PacketBuffer::PacketBuffer(Private, PacketBufferRef parent, int64_t size, uint8_t* data,
                           std::unique_ptr<uint8_t[]> owned)
    : parent_(std::move(parent)), size_(size), data_(data), owned_(std::move(owned)) {}

PacketBufferRef newPacketBuffer(int64_t size) {
    // A size of 0 or less still allocates one byte, so `data_` is a valid pointer even for an
    // empty buffer.
    const int64_t storage = size > 1 ? size : 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(storage)]);
    uint8_t* data = block.get();
    auto buffer = std::make_shared<PacketBuffer>(PacketBuffer::Private{}, nullptr, size, data, std::move(block));
    buffer->weakSelf_ = buffer;
    return buffer;
}

PacketBufferRef PacketBuffer::self() const { return weakSelf_.lock(); }

void PacketBuffer::checkWrite(int64_t pos, int64_t length) const {
    // Written so that no sum can overflow.
    if (pos < 0 || length < 0 || pos > size_ || length > size_ - pos) {
        throw BufferOutOfBoundError("Out of bound write is forbidden");
    }
}

void PacketBuffer::checkRead(int64_t i) const {
    if (i < 0 || i >= size_) {
        throw BufferOutOfBoundError("Reading buffer at position " + std::to_string(i) + "/" + std::to_string(size_));
    }
}

void PacketBuffer::write(int64_t pos, uint8_t byte) {
    checkWrite(pos, 1);
    data_[pos] = byte;
}

void PacketBuffer::write(int64_t pos, const void* bytes, int64_t length) {
    checkWrite(pos, length);
    if (length > 0) std::memcpy(data_ + pos, bytes, static_cast<size_t>(length));
}

void PacketBuffer::write(int64_t pos, std::string_view text) {
    write(pos, text.data(), static_cast<int64_t>(text.size()));
}

void PacketBuffer::write(int64_t pos, const std::array<uint8_t, 8>& bytes) {
    for (int64_t i = 0; i < 8; ++i) {
        // Guards pos + i against overflow before each byte's own bounds check.
        if (pos > INT64_MAX - i) throw BufferOutOfBoundError("Out of bound write is forbidden");
        write(pos + i, bytes[static_cast<size_t>(i)]);
    }
}

void PacketBuffer::writeLittle(int64_t pos, uint16_t value) {
    // 0x1234 is written as 0x34, then 0x12.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    write(pos, bytes, 2);
}

uint8_t* PacketBuffer::pos(int64_t i) {
    checkRead(i);
    return data_ + i;
}

uint8_t PacketBuffer::operator[](int64_t i) const {
    checkRead(i);
    return data_[i];
}

void PacketBuffer::set(int64_t i, uint8_t byte) {
    checkRead(i);
    data_[i] = byte;
}

PacketBufferRef PacketBuffer::range(int64_t a, int64_t b) {
    // Only b is checked here; `pos(a)` then rejects a negative a. On a buffer of at least 6 bytes,
    // range(2, 5) gives a 4-byte view starting at data_ + 2.
    if (b < a || b >= size_) throw BufferOutOfBoundError(std::to_string(a) + " .. " + std::to_string(b));
    uint8_t* start = pos(a);
    auto view = std::make_shared<PacketBuffer>(Private{}, self(), b - a + 1, start, nullptr);
    view->weakSelf_ = view;
    return view;
}

std::string PacketBuffer::base64() const { return base64Encode(data_, size_ > 0 ? static_cast<size_t>(size_) : 0); }

std::string PacketBuffer::toString() const {
    if (size_ <= 0) return {};
    return std::string(reinterpret_cast<const char*>(data_), static_cast<size_t>(size_));
}

}  // namespace tavrin::utils
