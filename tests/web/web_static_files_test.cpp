// The embedded console files served under /ui by a real server on a loopback port: every file
// byte for byte with its content type, the index fallback for the page's own routes, a table
// without index.html, and checks of the files themselves (the table matches assets/ui/, the
// references between them resolve, the scripts parse).
#include "support/http_test_server.h"
#include "support/process.h"
#include "utils/json.h"
#include "web/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

using namespace qstest;
using namespace tavrin::utils;
using namespace tavrin::web;
namespace fs = std::filesystem;

namespace {

// TAVRIN_SOURCE_DIR is supplied by the build. The same string is both the root that is walked and
// the base for the relative paths.
const std::string uiDir = std::string(TAVRIN_SOURCE_DIR) + "/assets/ui/";

// Builds the full expected reply (status line, Content-Type header and body), so each comparison
// covers the whole reply byte for byte.
std::string okReply(std::string_view contentType, std::string_view body) {
    return reply("200 OK", body, "Content-Type: " + std::string(contentType) + "\r\n");
}

// A minimal HTTP/1.1 request: the target and a Host header, with no body.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// A linear search that returns the first entry with the given path. A missing path throws with the
// name, so the test fails with a readable reason.
const EmbeddedFile& fileNamed(std::string_view path) {
    for (const auto& file : uiFiles)
        if (file.path == path) return file;
    throw std::runtime_error("no embedded file " + std::string(path));
}

// A server with the handler mounted under "ui", as the web thread mounts it, next to another
// mount so that routing below "ui" is the handler's own.
class StaticServer {
public:
    // Besides the handler under test, a second mount answers /health, so the tests can show that
    // the ui handler leaves other paths alone.
    explicit StaticServer(std::span<const EmbeddedFile> files) {
        auto server = newHttpServer(4096);
        mount(*server, "ui", staticFileHandler(files));
        mount(*server, "health", HttpHandler(health));
        running_ = std::make_unique<TestServer>(server);
    }
    // Each call sends one raw request to the server's loopback port and returns the complete reply
    // text.
    std::string exchange(std::string_view request) { return qstest::exchange(running_->port(), request); }

private:
    // Answers 200 "up" to any request under /health.
    static asio::awaitable<void> health(HttpSession& s) { co_await respond(s, 200, "up"); }
    std::unique_ptr<TestServer> running_;
};

TEST(WebStaticFiles, TableHoldsTheConsoleFilesInBuildOrder) {
    // The comparison of the two vectors also checks the order of the entries, not just their set.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"manifest.json", "application/json"},
        {"robots.txt", "text/plain"},
        {"asset-manifest.json", "application/json"},
        {"index.html", "text/html"},
        {"static/js/2.a558f740.chunk.js", "application/javascript"},
        {"static/js/runtime-main.c089ab07.js", "application/javascript"},
        {"static/js/main.0fb57f93.chunk.js", "application/javascript"},
        {"static/js/3.af99262f.chunk.js", "application/javascript"},
        {"static/js/2.a558f740.chunk.js.LICENSE.txt", "text/plain"},
        {"static/css/2.9227975c.chunk.css", "text/css"},
        {"static/css/main.95c64de6.chunk.css", "text/css"},
        {"static/media/bg.479314e4.jpg", "image/jpeg"},
        {"static/media/logo.74c58eb2.png", "image/png"},
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& file : uiFiles) actual.emplace_back(std::string(file.path), std::string(file.contentType));
    EXPECT_EQ(actual, expected);

    // Every file of assets/ui/ is in the table with its bytes as they are on disk.
    std::size_t onDisk = 0;
    // The count check after the loop, together with every disk file being found by name, means the
    // table and the folder hold the same set of files, assuming paths in the table are unique.
    for (const auto& entry : fs::recursive_directory_iterator(uiDir)) {
        if (!entry.is_regular_file()) continue;
        ++onDisk;
        // generic_string uses '/' separators, matching the paths in the table.
        auto path = fs::relative(entry.path(), uiDir).generic_string();
        EXPECT_EQ(fileNamed(path).content, testsupport::readFile(entry.path().string())) << path;
    }
    EXPECT_EQ(onDisk, uiFiles.size());
}

TEST(WebStaticFiles, EveryFileIsServedUnderItsPathWithItsTypeAndExactBytes) {
    StaticServer server(uiFiles);
    for (const auto& file : uiFiles) {
        SCOPED_TRACE(std::string(file.path));
        // A file with empty content would make the byte comparison prove nothing.
        ASSERT_FALSE(file.content.empty());
        EXPECT_EQ(server.exchange(get("/ui/" + std::string(file.path))), okReply(file.contentType, file.content));
    }
    // Images start with their format's signature (a broken embedding would not).
    EXPECT_EQ(fileNamed("static/media/logo.74c58eb2.png").content.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(fileNamed("static/media/bg.479314e4.jpg").content.substr(0, 3), std::string_view("\xff\xd8\xff", 3));
}

// Any path that names no file gets index.html. A path below a file serves that file. Doubled
// slashes and a query string are ignored, and so is the method. HEAD gets the same reply, body
// included.
TEST(WebStaticFiles, PathsThatNameNoFileServeTheRightEntry) {
    StaticServer server(uiFiles);
    const auto& index = fileNamed("index.html");
    const auto& robots = fileNamed("robots.txt");
    const auto& css = fileNamed("static/css/main.95c64de6.chunk.css");
    const std::string indexReply = okReply("text/html", index.content);
    struct Case {
        std::string request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {get("/ui"), indexReply},
        {get("/ui/"), indexReply},
        {get("/ui/login"), indexReply},                        // the page's own route
        {get("/ui/favicon.ico"), indexReply},                  // linked, but not embedded
        {get("/ui/static/js"), indexReply},                    // a folder is no file
        {get("/ui/static/js/unknown.js"), indexReply},
        {get("/ui/index.html"), indexReply},
        {get("/ui/robots.txt/x"), okReply("text/plain", robots.content)},  // deepest file on the path
        {get("/ui//static//css/main.95c64de6.chunk.css"), okReply("text/css", css.content)},
        {get("/ui/static/css/main.95c64de6.chunk.css?v=2"), okReply("text/css", css.content)},
        {postRequest("/ui/index.html", "{}"), indexReply},     // any method
        {"HEAD /ui/robots.txt HTTP/1.1\r\nHost: t\r\n\r\n", okReply("text/plain", robots.content)},
        {get("/health"), reply("200 OK", "up")},               // other mounts are untouched
    };
    for (const auto& c : cases) EXPECT_EQ(server.exchange(c.request), c.expected) << c.request;
}

// Without index.html the fallback is an empty text/plain 200. "dir" is both a file and a prefix:
// /ui/dir/a.txt matches its own entry, while /ui/dir/b.txt falls back to the "dir" file.
TEST(WebStaticFiles, ATableWithoutIndexAnswersUnknownPathsWithEmptyText) {
    const EmbeddedFile files[] = {
        {"a.txt", "text/plain", "A"},
        {"dir/a.txt", "text/plain", "dir A"},
        {"dir", "application/octet-stream", std::string_view("\0\x01", 2)},
        {"empty.css", "text/css", ""},
    };
    StaticServer server(files);
    struct Case {
        std::string target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/ui", okReply("text/plain", "")},
        {"/ui/nothing/here", okReply("text/plain", "")},
        {"/ui/a.txt", okReply("text/plain", "A")},
        {"/ui/dir/a.txt", okReply("text/plain", "dir A")},
        {"/ui/dir", okReply("application/octet-stream", std::string_view("\0\x01", 2))},
        {"/ui/dir/b.txt", okReply("application/octet-stream", std::string_view("\0\x01", 2))},
        {"/ui/empty.css", okReply("text/css", "")},
    };
    for (const auto& c : cases) EXPECT_EQ(server.exchange(get(c.target)), c.expected) << c.target;
}

// Of two top-level index.html entries, the later one ("second") serves as the fallback.
// sub/index.html is served only when asked for by its full path, even for other paths under
// /ui/sub/.
TEST(WebStaticFiles, TheLastIndexOfATableWinsAndOnlyTheTopLevelOneIsTheFallback) {
    const EmbeddedFile files[] = {
        {"index.html", "text/html", "first"},
        {"sub/index.html", "text/html", "sub"},
        {"index.html", "text/html", "second"},
    };
    StaticServer server(files);
    EXPECT_EQ(server.exchange(get("/ui/else")), okReply("text/html", "second"));
    EXPECT_EQ(server.exchange(get("/ui/sub/index.html")), okReply("text/html", "sub"));
    EXPECT_EQ(server.exchange(get("/ui/sub/other")), okReply("text/html", "second"));
}

// The references between the files: index.html and asset-manifest.json name files of the table
// (under /ui/), index.html carries the loader inline, the modules import files of the table.
TEST(WebStaticFiles, ReferencesBetweenTheFilesResolve) {
    // The table paths, without the /ui/ prefix, against which every reference is looked up.
    std::set<std::string> paths;
    for (const auto& file : uiFiles) paths.insert(std::string(file.path));

    const std::string index(fileNamed("index.html").content);
    // Captures the value of every href and src attribute in index.html.
    std::regex link(R"re((?:href|src)="([^"]*)")re");
    std::size_t links = 0;
    for (std::sregex_iterator it(index.begin(), index.end(), link), end; it != end; ++it) {
        std::string url = (*it)[1];
        // Each link must start with /ui/. substr(4) strips that prefix to get the table path.
        // favicon.ico is linked but not embedded, so it is skipped.
        ASSERT_EQ(url.rfind("/ui/", 0), 0u) << url;
        if (url == "/ui/favicon.ico") continue;
        EXPECT_TRUE(paths.count(url.substr(4))) << url;
        ++links;
    }
    EXPECT_EQ(links, 5u);  // the manifest, two style sheets, two scripts
    EXPECT_NE(index.find("<title>LoRa Gateway</title>"), std::string::npos);
    // The whole text of the runtime-main script must appear inside index.html, because the loader
    // is carried inline.
    EXPECT_NE(index.find(std::string(fileNamed("static/js/runtime-main.c089ab07.js").content)), std::string::npos);

    // The values under "files" are URLs under /ui/, while the "entrypoints" entries are bare table
    // paths and are looked up as they stand.
    auto assets = parseJson(std::string(fileNamed("asset-manifest.json").content));
    for (const auto& [name, url] : assets.at("files").items()) {
        auto text = url.get<std::string>();
        ASSERT_EQ(text.rfind("/ui/", 0), 0u) << text;
        EXPECT_TRUE(paths.count(text.substr(4))) << name;
    }
    for (const auto& entry : assets.at("entrypoints")) EXPECT_TRUE(paths.count(entry.get<std::string>())) << entry;

    // The fields are checked individually; name and short_name need only be strings.
    auto manifest = parseJson(std::string(fileNamed("manifest.json").content));
    EXPECT_EQ(manifest.at("icons"), Json::array());
    EXPECT_EQ(manifest.at("start_url"), ".");
    EXPECT_EQ(manifest.at("display"), "standalone");
    EXPECT_EQ(manifest.at("theme_color"), "#000000");
    EXPECT_EQ(manifest.at("background_color"), "#ffffff");
    EXPECT_TRUE(manifest.at("name").is_string());
    EXPECT_TRUE(manifest.at("short_name").is_string());

    const std::string robots(fileNamed("robots.txt").content);
    EXPECT_NE(robots.find("User-agent: *\n"), std::string::npos);
    EXPECT_NE(robots.find("Disallow:\n"), std::string::npos);

    // Captures relative module imports of the form from "./x", which resolve next to the importing
    // script under static/js/.
    std::regex import(R"re(\bfrom\s+"\./([^"]+)")re");
    for (const auto& file : uiFiles) {
        if (file.contentType != "application/javascript") continue;
        const std::string text(file.content);
        for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it)
            EXPECT_TRUE(paths.count("static/js/" + std::string((*it)[1]))) << file.path << " imports " << (*it)[1];
    }
}

// Each script is parsed by node: the modules as modules, the loader as a classic script.
TEST(WebStaticFiles, ScriptsParse) {
    auto node = testsupport::findOnPath("node");
    // The test is skipped rather than failed on machines without node.
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    auto dir = testsupport::makeTempDir();
    for (const auto& file : uiFiles) {
        if (file.contentType != "application/javascript") continue;
        // Node parses a .cjs file as a classic CommonJS script and a .mjs file as an ES module, so
        // the extension chooses how each file is parsed.
        bool classic = file.path.find("runtime-main") != std::string_view::npos;
        auto name = fs::path(std::string(file.path)).filename().string() + (classic ? ".cjs" : ".mjs");
        testsupport::writeFile(dir + "/" + name, std::string(file.content));
        testsupport::ProcessOptions options;
        // --check parses the file without running it; a syntax error gives a non-zero exit status
        // and a message on standard error.
        options.args = {"--check", dir + "/" + name};
        auto result = testsupport::runProcess(node, options);
        EXPECT_EQ(result.exitStatus, 0) << file.path << "\n" << result.err;
    }
    // The temporary folder and the copied scripts are removed after all files have been checked.
    testsupport::removeTree(dir);
}

}  // namespace
