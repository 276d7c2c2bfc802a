// The start subcommand as a user meets it: configuration files that cannot be used, and a start
// that brings up the three threads.
#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tavrin::utils;
using namespace testsupport;

namespace {


}  // namespace

TEST(Start, UnusableConfigurationEndsWithOneLine) {
    TempDir dir;
    ::mkdir((dir.path + "/a-folder").c_str(), 0755);
    writeFile(dir.path + "/empty.json", "");
    writeFile(dir.path + "/comment.json", "// nothing here\n/* nor here */\n");
    writeFile(dir.path + "/truncated.json", "{\"SX1301_conf\": {");
    struct Row {
        std::string path;
        std::string line;
    };
    const std::string cannotRead = "Error: unhandled exception: cannot read global_conf.json [ValueError]\n";
    const std::string invalid = "Error: unhandled exception: invalid JSON format [ValueError]\n";
    for (const Row& row : {Row{dir.path + "/does-not-exist.json", cannotRead}, Row{dir.path + "/a-folder", cannotRead},
                           Row{dir.path + "/empty.json", invalid}, Row{dir.path + "/comment.json", invalid},
                           Row{dir.path + "/truncated.json", invalid}}) {
        auto r = runProcess(tavrinBinary(), {.args = {"start", "-c", row.path}, .workDir = dir.path});
        EXPECT_FALSE(r.timedOut) << row.path;
        EXPECT_EQ(r.exitStatus, 1) << row.path;
        EXPECT_EQ(r.err, row.line) << row.path;
        EXPECT_EQ(r.out, "") << row.path;
    }
}

TEST(Start, DefaultPathIsReadFromTheWorkingFolder) {
    TempDir dir;
    auto r = runProcess(tavrinBinary(), {.args = {"start"}, .workDir = dir.path});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Error: unhandled exception: cannot read global_conf.json [ValueError]\n");
}

TEST(Start, AnyJsonValueStartsTheThreads) {
    TempDir dir;
    // Not an object: accepted at start and handed to the threads as it is.
    writeFile(dir.path + "/conf.json", "/* an array */ [1, 2, 3]");
    RunningProcess p(tavrinBinary(), {.args = {"start", "-c", dir.path + "/conf.json"}, .workDir = dir.path});
    EXPECT_TRUE(p.waitForOutput("LoRa thread started threadId="));
    EXPECT_TRUE(p.waitForOutput("Worker thread started threadId="));
    EXPECT_TRUE(p.waitForOutput("Web thread started threadId="));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.err().find("Error: unhandled exception"), std::string::npos);
    p.stop();
}
