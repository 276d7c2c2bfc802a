#include "utils/buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tavrin::utils;

namespace {

void expectOutOfBound(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const BufferOutOfBoundError& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_STREQ(e.kind(), "BufferOutOfBoundError");
        const BufferError& asBase = e;  // the module's base error
        EXPECT_STREQ(asBase.kind(), "BufferOutOfBoundError");
    }
}

PacketBufferRef filled(int64_t size) {
    auto b = newPacketBuffer(size);
    for (int64_t i = 0; i < size; ++i) b->set(i, static_cast<uint8_t>(0xA0 + i));
    return b;
}

}  // namespace

TEST(PacketBuffer, WritesStoreBytesAndRefusePastTheEnd) {
    auto b = newPacketBuffer(4550);
    b->writeLittle(1, 0x1234);
    EXPECT_EQ((*b)[1], 0x34);
    EXPECT_EQ((*b)[2], 0x12);
    b->write(4549, uint8_t{0x7F});
    EXPECT_EQ((*b)[4549], 0x7F);
    expectOutOfBound([&] { b->write(4550, uint8_t{1}); }, "Out of bound write is forbidden");
    expectOutOfBound([&] { b->write(-1, uint8_t{1}); }, "Out of bound write is forbidden");
    expectOutOfBound([&] { b->writeLittle(4549, 0xFFFF); }, "Out of bound write is forbidden");
    EXPECT_EQ((*b)[4549], 0x7F);  // a failed write changes nothing

    b->write(10, std::string_view("{\"rxpk\""));
    EXPECT_EQ(b->range(10, 16)->toString(), "{\"rxpk\"");
    expectOutOfBound([&] { b->write(4548, std::string_view("abc")); }, "Out of bound write is forbidden");
    EXPECT_NO_THROW(b->write(4550, std::string_view("")));  // empty text at the end writes nothing
    const uint8_t raw[3] = {1, 2, 3};
    b->write(4547, raw, 3);
    EXPECT_EQ((*b)[4549], 3);
    expectOutOfBound([&] { b->write(4548, raw, 3); }, "Out of bound write is forbidden");
}

TEST(PacketBuffer, EightByteWriteStopsAtTheEnd) {
    auto b = newPacketBuffer(12);
    for (int64_t i = 0; i < 12; ++i) b->set(i, 0);
    const std::array<uint8_t, 8> eui = {1, 2, 3, 4, 5, 6, 7, 8};
    b->write(0, eui);
    EXPECT_EQ((*b)[7], 8);
    expectOutOfBound([&] { b->write(8, eui); }, "Out of bound write is forbidden");
    // The bytes before the end were written.
    EXPECT_EQ(b->range(8, 11)->toString(), std::string("\x01\x02\x03\x04", 4));
}

TEST(PacketBuffer, ReadsAndSetsAreChecked) {
    auto b = filled(5);
    EXPECT_EQ((*b)[4], 0xA4);
    EXPECT_EQ(*b->pos(0), 0xA0);
    expectOutOfBound([&] { (void)(*b)[5]; }, "Reading buffer at position 5/5");
    expectOutOfBound([&] { (void)(*b)[-1]; }, "Reading buffer at position -1/5");
    expectOutOfBound([&] { b->set(5, 0); }, "Reading buffer at position 5/5");
    expectOutOfBound([&] { (void)b->pos(7); }, "Reading buffer at position 7/5");
    auto empty = newPacketBuffer(0);
    EXPECT_EQ(empty->size(), 0);
    expectOutOfBound([&] { (void)(*empty)[0]; }, "Reading buffer at position 0/0");
}

TEST(PacketBuffer, RangesAreViewsOfTheParent) {
    auto b = filled(5);
    auto one = b->range(0, 0);
    EXPECT_EQ(one->size(), 1);
    EXPECT_EQ((*one)[0], 0xA0);

    auto mid = b->range(1, 3);
    EXPECT_EQ(mid->size(), 3);
    EXPECT_EQ(mid->parent(), b);
    mid->write(0, uint8_t{0x11});  // writes through a view reach the parent
    EXPECT_EQ((*b)[1], 0x11);
    expectOutOfBound([&] { mid->write(3, uint8_t{0}); }, "Out of bound write is forbidden");

    expectOutOfBound([&] { b->range(2, 1); }, "2 .. 1");
    expectOutOfBound([&] { b->range(3, 9); }, "3 .. 9");
    expectOutOfBound([&] { b->range(-1, 2); }, "Reading buffer at position -1/5");
}

TEST(PacketBuffer, ViewKeepsItsParentAlive) {
    PacketBufferRef view;
    {
        auto b = filled(4);
        view = b->range(2, 3);
    }
    // The owner is gone from this scope; the sanitizer would flag a freed block.
    EXPECT_EQ(view->toString(), "\xA2\xA3");
}

TEST(PacketBuffer, TextKeepsZeroBytes) {
    auto b = newPacketBuffer(6);
    b->write(0, std::string_view("a\0b\0cd", 6));
    EXPECT_EQ(b->range(1, 4)->toString(), std::string("\0b\0c", 4));
}

TEST(PacketBuffer, Base64) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& c : cases) {
        auto b = newPacketBuffer(static_cast<int64_t>(c.bytes.size()));
        b->write(0, std::string_view(c.bytes));
        EXPECT_EQ(b->base64(), c.text) << c.bytes;
        EXPECT_EQ(b->b64(), c.text);
    }
}
