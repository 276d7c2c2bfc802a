// A path router: a trie whose edges are "/"-separated path segments. The value found for a path
// is the one stored deepest along it; the segments below that node are handed back as the rest.
// Every distinct segment text gets one integer id (shared by all levels), so a lookup costs one
// hash lookup per segment and integer comparisons below it. Matching is on exact bytes: no
// wildcards, parameters, percent-decoding, and "." and ".." are ordinary words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillserver {

// The path split at every "/", empty pieces dropped.
std::vector<std::string_view> normalizedSplit(std::string_view path);

namespace detail {
struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <class T>
struct RouterNode {
    std::optional<T> value;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<RouterNode>>> children;  // in creation order

    // The first child with that id, or nullptr.
    RouterNode* operator[](std::uint32_t id) const {
        for (const auto& [childId, child] : children)
            if (childId == id) return child.get();
        return nullptr;
    }
    // Appends a child without looking for an existing one.
    RouterNode& add(std::uint32_t id, std::unique_ptr<RouterNode> child) {
        children.emplace_back(id, std::move(child));
        return *children.back().second;
    }
};

template <class T>
struct RouteMatch {
    const T& value;
    std::string rest;  // remaining segments joined with "/", no leading or trailing "/"
};

template <class T>
class Router {
public:
    explicit Router(T rootValue) : root_(std::make_unique<RouterNode<T>>()) {
        checkPresent(rootValue);
        root_->value = std::move(rootValue);
    }

    // Stores the value at the node named by the path, replacing what was there. A path without
    // segments replaces the root's value.
    void mount(std::string_view path, T value) {
        checkPresent(value);
        auto segments = normalizedSplit(path);
        std::vector<std::uint32_t> ids;
        ids.reserve(segments.size());
        for (auto segment : segments) {
            auto it = words_.find(segment);
            if (it == words_.end())
                it = words_.emplace(std::string(segment), static_cast<std::uint32_t>(words_.size())).first;
            ids.push_back(it->second);
        }
        RouterNode<T>* node = root_.get();
        for (auto id : ids) {
            RouterNode<T>* child = (*node)[id];
            node = child ? child : &node->add(id, std::make_unique<RouterNode<T>>());
        }
        node->value = std::move(value);
    }

    // The fallback for every path that reaches no deeper value.
    void setDefault(T value) { mount("", std::move(value)); }

    RouteMatch<T> route(std::string_view path) const {
        auto segments = normalizedSplit(path);
        const RouterNode<T>* node = root_.get();
        const T* best = &*root_->value;
        std::size_t consumed = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            auto word = words_.find(segments[i]);
            if (word == words_.end()) break;
            node = (*node)[word->second];
            if (!node) break;
            if (node->value) {
                best = &*node->value;
                consumed = i + 1;
            }
        }
        std::string rest;
        for (std::size_t i = consumed; i < segments.size(); ++i) {
            if (i > consumed) rest += '/';
            rest += segments[i];
        }
        return RouteMatch<T>{*best, std::move(rest)};
    }

    // The id of a word, for inspection; nullopt when the word was never mounted.
    std::optional<std::uint32_t> wordId(std::string_view word) const {
        auto it = words_.find(word);
        if (it == words_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t wordCount() const { return words_.size(); }
    const RouterNode<T>& root() const { return *root_; }

private:
    static void checkPresent(const T& value) {
        if constexpr (requires { static_cast<bool>(value); }) {
            if (!static_cast<bool>(value)) throw std::invalid_argument("Router: a mounted value must be present");
        }
    }

    std::unordered_map<std::string, std::uint32_t, detail::WordHash, std::equal_to<>> words_;
    std::unique_ptr<RouterNode<T>> root_;
};

template <class T>
Router<T> newRouter(T rootValue) {
    return Router<T>(std::move(rootValue));
}

template <class T>
void mount(Router<T>& router, std::string_view path, T value) {
    router.mount(path, std::move(value));
}

template <class T>
RouteMatch<T> route(const Router<T>& router, std::string_view path) {
    return router.route(path);
}

}  // namespace quillserver
