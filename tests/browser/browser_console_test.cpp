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

// Each file stops its own tests long before this; this is the last resort.
constexpr auto kFileTimeLimit = std::chrono::seconds(150);
// Per test of a file, enforced by node's runner.
constexpr int kTestTimeLimitMs = 90000;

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
    options.args = {"--test", "--test-timeout=" + std::to_string(kTestTimeLimitMs), "--test-reporter=tap", file};
    options.workDir = kDir;
    options.env = {{"TAVRIN_BINARY", tavrinBinary()}};
    ProcessResult result = runProcess(node, options, kFileTimeLimit);
    EXPECT_FALSE(result.timedOut) << file << " ran longer than its time limit";
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
}

TEST(BrowserConsole, FieldChecksAndPacketFilters) { runFile("checks.test.mjs", /*needsBrowser=*/false); }
TEST(BrowserConsole, LoginAndLayout) { runFile("login_layout.test.mjs"); }
TEST(BrowserConsole, PacketLog) { runFile("packet_log.test.mjs"); }
TEST(BrowserConsole, Forms) { runFile("forms.test.mjs"); }
TEST(BrowserConsole, GatewayRestart) { runFile("restart.test.mjs"); }

}  // namespace
