// Login tokens as the guard meets them. Rules:
//   - any text either opens to a JSON payload or fails with InvalidTokenError or the base64
//     error (quillutils::BufferValueError), nothing else; an opened payload's check against the
//     account table answers without failing;
//   - a payload sealed with the key opens to the same payload;
//   - a token that differs from a sealed one in any byte never opens;
//   - a login token passes the account check, and stops passing once the password changed.
// Input: first byte = what to do (mod 3), the rest = token text, payload text, or the bytes XORed
// into a valid login token.
#include "quillutils/buffer.h"
#include "quillutils/chachapoly.h"
#include "utils/json_depth.h"
#include "web/auth.h"
#include "web/model/account_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tavrin::utils;
using namespace tavrin::web;

namespace {

[[noreturn]] void fail(const char* rule, std::string_view detail = {}) {
    std::fprintf(stderr, "token_fuzz: broken rule: %s %.*s\n", rule, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

struct World {
    quillutils::Buffer key = quillutils::decodeHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    SqliteConnection db{":memory:"};
    World() { ensureAccountTable(db, "initial"); }
};

World& world() {
    static World w;
    return w;
}

// Opens the token; false when it is refused the way the guard expects.
bool opens(const std::string& token, Json& payload) {
    try {
        payload = decodeAuthToken(world().key, token);
        return true;
    } catch (const InvalidTokenError&) {
    } catch (const quillutils::BufferValueError&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Json payload;
    switch (data[0] % 3) {
        case 0:
            if (opens(rest, payload) && payload.is_object()) (void)tokenIsCurrent(w.db, payload);
            break;
        case 1: {
            Json sealed;
            try {
                sealed = parseClientJson(rest);
            } catch (const std::exception&) {
                return 0;
            }
            std::string token = encodeAuthToken(w.key, sealed);
            if (!opens(token, payload) || payload != sealed) fail("sealed payload does not open to itself", rest);
            break;
        }
        case 2: {
            const Json login = loginTokenPayload(w.db, "admin");
            std::string token = encodeAuthToken(w.key, login);
            // The token's bytes, changed by the input (cycled over them).
            quillutils::Buffer bytes = quillutils::newBufferB64(token);
            bool changed = false;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                auto at = static_cast<std::int64_t>(i % static_cast<std::size_t>(bytes.len()));
                auto x = static_cast<std::uint8_t>(rest[i]);
                bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ x);
            }
            std::string original = quillutils::base64(quillutils::newBufferB64(token));
            std::string altered = quillutils::base64(bytes);
            changed = altered != original;
            if (opens(altered, payload)) {
                if (changed) fail("an altered token opened", altered);
                if (!tokenIsCurrent(w.db, payload)) fail("a login token is not current");
            }
            if (!rest.empty() && static_cast<std::uint8_t>(rest[0]) == 0xA5) {
                // Now and then the password changes: the same token is no longer current.
                updateAccountPassword(w.db, "admin", "initial", "changed");
                if (tokenIsCurrent(w.db, login)) fail("a token outlived its password");
                updateAccountPassword(w.db, "admin", "changed", "initial");
            }
            break;
        }
    }
    return 0;
}
