/*
 * Tests for the path router, a tree of path segments in which each node may hold a value. mount()
 * builds the tree and route() queries it, returning the deepest value on the path and the
 * unmatched remainder. The sample tree has root value "R" and four mounted prefixes. The tests
 * cover normalization, nodes that hold no value, remounting, the shared word table and the
 * rejection of empty handlers.
 */
#include "quillserver/router.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillserver;

namespace {

// "rpc" and "rpc/v1" are both mounted, so a route below "rpc" reaches "D" only through the "v1"
// segment.
Router<std::string> sample() {
    auto router = newRouter<std::string>("R");
    mount(router, "ui", std::string("A"));
    mount(router, "health", std::string("B"));
    mount(router, "rpc", std::string("C"));
    mount(router, "rpc/v1", std::string("D"));
    return router;
}

}  // namespace

TEST(QsRouter, NormalizedSplit) {
    using V = std::vector<std::string_view>;
    // Empty segments from leading, trailing or repeated slashes are dropped, so an empty path and
    // "///" both give no segments.
    EXPECT_EQ(normalizedSplit(""), V{});
    EXPECT_EQ(normalizedSplit("///"), V{});
    EXPECT_EQ(normalizedSplit("/rpc/v1/"), (V{"rpc", "v1"}));
    EXPECT_EQ(normalizedSplit("a//b"), (V{"a", "b"}));
}

TEST(QsRouter, RoutesToTheDeepestValueWithTheRest) {
    struct Case {
        const char* path;
        const char* value;
        const char* rest;
    };
    // The rest is rejoined with single slashes after the matched node. Matching is exact and
    // case-sensitive, and "." and ".." are ordinary segments.
    const Case cases[] = {
        {"", "R", ""},
        {"/", "R", ""},
        {"/ui", "A", ""},
        {"/ui/", "A", ""},
        {"/ui/assets/app.js", "A", "assets/app.js"},
        {"/ui//assets", "A", "assets"},
        {"a//b", "R", "a/b"},
        {"/xyz/ui", "R", "xyz/ui"},
        {"/UI", "R", "UI"},
        {"/rpc", "C", ""},
        {"/rpc/v1/login/password", "D", "login/password"},
        {"/rpc/v2", "C", "v2"},
        {"/rpc/ui", "C", "ui"},
        {"/health/x/y", "B", "x/y"},
        {"/./..", "R", "./.."},
    };
    auto router = sample();
    for (const auto& c : cases) {
        auto match = route(router, c.path);
        EXPECT_EQ(match.value, c.value) << c.path;
        EXPECT_EQ(match.rest, c.rest) << c.path;
    }
}

TEST(QsRouter, NodesWithoutValueArePassedThrough) {
    auto router = newRouter<std::string>("R");
    mount(router, "a/b/c", std::string("ABC"));
    // "a" and "b" exist only as nodes without a value, so the match falls back to the root and the
    // rest counts from there.
    auto shallow = route(router, "/a/b");
    EXPECT_EQ(shallow.value, "R");
    EXPECT_EQ(shallow.rest, "a/b");
    auto deep = route(router, "/a/b/c/d");
    EXPECT_EQ(deep.value, "ABC");
    EXPECT_EQ(deep.rest, "d");
}

TEST(QsRouter, RemountingReplacesAndTheEmptyPathReplacesTheRoot) {
    auto router = sample();
    mount(router, "rpc", std::string("C2"));
    EXPECT_EQ(router.root().children.size(), 3u);  // ui, health, rpc: one rpc node
    EXPECT_EQ(route(router, "/rpc/x").value, "C2");
    // Mounting "/" normalizes to no segments and so replaces the root's value, as setDefault does.
    mount(router, "/", std::string("R2"));
    EXPECT_EQ(route(router, "/nothing/here").value, "R2");
    router.setDefault("R3");
    EXPECT_EQ(route(router, "").value, "R3");
    EXPECT_EQ(route(router, "/ui").value, "A");
}

TEST(QsRouter, WordIdsAreSharedAcrossLevels) {
    auto router = newRouter<std::string>("R");
    mount(router, "a/b", std::string("AB"));
    // Ids come from one router-wide table and are numbered in the order words are first mounted.
    EXPECT_EQ(router.wordId("a"), 0u);
    EXPECT_EQ(router.wordId("b"), 1u);
    mount(router, "b/a", std::string("BA"));
    // Mounting "b/a" reuses both existing ids, so the count stays 2 while a second root child is
    // added.
    EXPECT_EQ(router.wordCount(), 2u);
    EXPECT_EQ(router.root().children.size(), 2u);
    EXPECT_EQ(route(router, "/b/a").value, "BA");
    // "b" is a word, but no child "b" exists under "b": the walk ends there.
    auto match = route(router, "/a/a");
    EXPECT_EQ(match.value, "R");
    EXPECT_EQ(match.rest, "a/a");
}

TEST(QsRouter, AnAbsentHandlerIsRejected) {
    using Handler = std::function<int()>;
    // An empty std::function is refused both as the default value and as a mounted value.
    EXPECT_THROW(newRouter<Handler>(Handler{}), std::invalid_argument);
    auto router = newRouter<Handler>([] { return 1; });
    EXPECT_THROW(mount(router, "x", Handler{}), std::invalid_argument);
}
