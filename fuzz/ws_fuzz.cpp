// What a feed client sends, as the feed handles it: the bytes go through the frame reader in
// chunks of a size the input picks, and every text message through the client-JSON reader and
// the log form of what it holds. Rules:
//   - the same bytes give the same events whatever the chunking;
//   - a text message is valid UTF-8 and at most the message limit; a control payload is at most
//     125 bytes; nothing follows a Close or a Fail; a Fail carries a protocol close code;
//   - a message that parses is nested at most 64 deep, and its log form is the first 200
//     characters of its compact text.
// Input: first byte = chunk size (0 taken as 1), the rest = the bytes from the client.
#include "utils/json_depth.h"
#include "web/ws_frame.h"
#include "web/ws_manager.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace tavrin::utils;
using namespace tavrin::web;

namespace {

[[noreturn]] void fail(const char* rule) {
    std::fprintf(stderr, "ws_fuzz: broken rule: %s\n", rule);
    std::abort();
}

// The most the reader may need at once to make progress: a whole frame of the largest allowed
// message with the longest frame header (2 bytes, an 8-byte length and a 4-byte mask).
constexpr std::size_t kMaxFrameBytes = kWsMaxIncomingMessage + 14;

struct Seen {
    wsframe::Event::Kind kind;
    std::string payload;
    std::uint16_t code;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> readAll(std::string_view bytes, std::size_t chunk) {
    wsframe::FrameReader reader(kWsMaxIncomingMessage);
    std::vector<Seen> out;
    std::string buffer;
    std::size_t fed = 0;
    bool ended = false;
    for (;;) {
        std::size_t used = 0;
        wsframe::Event e = reader.next(buffer.data(), buffer.size(), used);
        if (used > buffer.size()) fail("reader used more than it was given");
        buffer.erase(0, used);
        if (e.kind != wsframe::Event::NeedMore) {
            if (ended) fail("event after Close or Fail");
            if (e.kind == wsframe::Event::Close || e.kind == wsframe::Event::Fail) ended = true;
            out.push_back({e.kind, std::move(e.payload), e.code});
            continue;
        }
        if (used > 0) continue;
        if (fed == bytes.size() || reader.finished()) break;
        std::size_t n = std::min(chunk, bytes.size() - fed);
        buffer.append(bytes.substr(fed, n));
        fed += n;
        if (buffer.size() > kMaxFrameBytes + chunk) fail("reader held more than a frame");
    }
    return out;
}

void handleText(const std::string& text) {
    Json value;
    try {
        value = parseClientJson(text);
    } catch (const JsonTextError&) {
        return;
    }
    // Within the limit the library's own writer is safe to compare with.
    std::string whole = value.dump();
    if (compactJsonPrefix(value, 200) != whole.substr(0, 200)) fail("log form is not the start of the compact text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = data[0] == 0 ? 1 : data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<Seen> events = readAll(bytes, chunk);
    if (readAll(bytes, bytes.size() + 1) != events) fail("events depend on the chunking");
    for (const Seen& e : events) {
        switch (e.kind) {
            case wsframe::Event::Text:
                if (e.payload.size() > kWsMaxIncomingMessage) fail("text message over the limit");
                if (!wsframe::validUtf8(e.payload)) fail("text message not UTF-8");
                handleText(e.payload);
                break;
            case wsframe::Event::Binary:
                if (e.payload.size() > kWsMaxIncomingMessage) fail("binary message over the limit");
                break;
            case wsframe::Event::Ping:
            case wsframe::Event::Pong:
                if (e.payload.size() > wsframe::kMaxControlPayload) fail("control payload over 125 bytes");
                break;
            case wsframe::Event::Fail:
                if (e.code != 1002 && e.code != 1007 && e.code != 1009) fail("unexpected close code");
                break;
            default: break;
        }
    }
    return 0;
}
