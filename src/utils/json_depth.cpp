#include "utils/json_depth.h"

#include "utils/hex.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::utils {

namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// A character pointer for the reader that leaves, at every step, how far it has read in
// `*furthest`: the reader tells its builder neither where an array or object opens nor where a
// number ends, and the builder needs both for its errors.
struct TrackedChars {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char** furthest = nullptr;

    reference operator*() const { return *at; }
    TrackedChars& operator++() {
        *furthest = ++at;
        return *this;
    }
    TrackedChars operator++(int) {
        TrackedChars before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedChars& other) const { return at == other.at; }
};

// The reader's own words, without its "[json.exception.<kind>.<id>] " tag and, for a syntax
// error, its "parse error at line <l>, column <c>: " lead-in (the caller places the error itself).
// The words quote what was read: a byte outside ASCII is written "<XX>", so that the reason is
// valid UTF-8 whatever the text held (it goes into log lines and JSON answers).
std::string readerReason(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
        const auto column = what.find("column ");
        const auto colon = what.find(": ", column == std::string_view::npos ? 0 : column);
        if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    std::string reason;
    reason.reserve(what.size());
    for (char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            reason += c;
            continue;
        }
        reason += '<';
        reason += kUpperHexDigits[byte >> 4];
        reason += kUpperHexDigits[byte & 0xF];
        reason += '>';
    }
    return reason;
}

// The reader's own document builder, with a count of the arrays and objects still open.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, std::size_t maxDepth, std::string_view text, const char* const& read)
        : dom_(result, true), maxDepth_(maxDepth), text_(text), read_(read) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) {
        enter();
        return dom_.start_object(n);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        enter();
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // `position` is where the reader stopped; for a number out of range that is its last
    // character, and the error points at its first.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        std::size_t byte = position;
        if constexpr (std::is_same_v<Exception, nlohmann::detail::parse_error>) {
            byte = e.byte;
        } else if (token.size() <= position) {
            byte = position - token.size() + 1;
        }
        throw JsonTextError(readerReason(e), text_, byte);
    }

private:
    // The bracket that opens the new level is the last character read.
    void enter() {
        if (++depth_ > maxDepth_) {
            throw JsonDepthError("JSON nested deeper than " + std::to_string(maxDepth_) + " levels", text_,
                                 static_cast<std::size_t>(read_ - text_.data()));
        }
    }

    DomParser dom_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    std::string_view text_;
    const char* const& read_;
};

}  // namespace

TextPosition textPosition(std::string_view text, std::size_t byte) {
    const std::size_t index = std::min(byte == 0 ? 0 : byte - 1, text.size());
    TextPosition at;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            lineStart = i + 1;
        }
    }
    at.column = index - lineStart + 1;
    return at;
}

Json parseClientJson(std::string_view text, std::size_t maxDepth) {
    Json result;
    const char* read = text.data();
    DepthLimitedBuilder builder(result, maxDepth, text, read);
    TrackedChars first{text.data(), &read};
    TrackedChars last{text.data() + text.size(), &read};
    Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/true);
    return result;
}

std::string compactJsonPrefix(const Json& value, std::size_t limit) {
    std::string out;
    struct Open {
        const Json* node;
        Json::const_iterator next;
        bool first = true;
    };
    std::vector<Open> stack;
    // Writes a scalar, or the opening bracket of a container and remembers it.
    auto begin = [&](const Json& v) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            stack.push_back(Open{&v, v.cbegin()});
        } else {
            out += v.dump();
        }
    };
    begin(value);
    while (!stack.empty() && out.size() < limit) {
        Open& top = stack.back();
        if (top.next == top.node->cend()) {
            out += top.node->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        auto it = top.next++;
        if (top.node->is_object()) {
            out += Json(it.key()).dump();
            out += ':';
        }
        begin(*it);  // may grow the stack: `top` is not used after this
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace tavrin::utils
