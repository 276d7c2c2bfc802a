// Runs the browser tests of the web console (tests/browser/*.test.mjs, node's test runner driving
// Debian's Chromium through puppeteer-core) against this build's gateway and stand-in concentrator.
// One test here per file, so that CTest runs them side by side. Without Chromium or the npm
// packages (scripts/install-deps.sh installs both) they are skipped, except under CI, where that is
// a failure.
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(TAVRIN_SOURCE_DIR) + "/tests/browser";

// node's --test-timeout bounds a whole file, not each test (its runner counts each file as one
// test): a file still running after kNodeTimeLimitMs is failed by node, with the tests finished
// by then listed. Each test's waits have their own, much shorter bounds. On a loaded 2-core
// machine a file takes up to about 100 s.
constexpr int kNodeTimeLimitMs = 210000;
// The last resort, should node itself hang; below CTest's limit of 300 s.
constexpr auto kFileTimeLimit = std::chrono::seconds(240);

// What is missing to run the browser tests, or "".
std::string missing(const std::string& node, bool needsBrowser) {
    if (node.empty()) return "node is not installed";
    if (!fs::exists(kDir + "/node_modules/puppeteer-core/package.json"))
        return "the npm packages are not installed (npm ci in tests/browser)";
    if (needsBrowser && !fs::exists("/usr/bin/chromium") && !std::getenv("TAVRIN_CHROMIUM"))
        return "Chromium is not installed";
    return {};
}

void runFile(const std::string& file, bool needsBrowser = true) {
    const std::string node = findOnPath("node");
    if (std::string why = missing(node, needsBrowser); !why.empty()) {
        if (std::getenv("CI")) FAIL() << why << "; scripts/install-deps.sh installs it";
        GTEST_SKIP() << why << "; run scripts/install-deps.sh";
    }
    ProcessOptions options;
    options.args = {"--test", "--test-timeout=" + std::to_string(kNodeTimeLimitMs), "--test-reporter=tap", file};
    options.workDir = kDir;
    options.env = {{"TAVRIN_BINARY", tavrinBinary()}};
    ProcessResult result = runProcess(node, options, kFileTimeLimit);
    EXPECT_FALSE(result.timedOut) << file << " ran longer than its time limit";
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
}

TEST(BrowserConsole, FieldChecksAndPacketFilters) { runFile("checks.test.mjs", /*needsBrowser=*/false); }
TEST(BrowserConsole, LoginAndLayout) { runFile("login_layout.test.mjs"); }
TEST(BrowserConsole, PacketLog) { runFile("packet_log.test.mjs"); }
TEST(BrowserConsole, PacketLogLayout) { runFile("packet_log_layout.test.mjs"); }
TEST(BrowserConsole, Forms) { runFile("forms.test.mjs"); }
TEST(BrowserConsole, GatewayRestart) { runFile("restart.test.mjs"); }

}  // namespace
