#include "utils/json_depth.h"

#include <utility>
#include <vector>

namespace tavrin::utils {

namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The reader's own document builder, with a count of the arrays and objects still open.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, std::size_t maxDepth) : dom_(result, true), maxDepth_(maxDepth) {}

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
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }

private:
    void enter() {
        if (++depth_ > maxDepth_) {
            throw JsonDepthError("JSON nested deeper than " + std::to_string(maxDepth_) + " levels");
        }
    }

    DomParser dom_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
};

}  // namespace

Json parseClientJson(std::string_view text, std::size_t maxDepth) {
    Json result;
    DepthLimitedBuilder builder(result, maxDepth);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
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
