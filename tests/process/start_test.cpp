// The start subcommand as a user meets it: configuration files that cannot be used (the message
// names the file, and where its text stops being JSON, goes deeper than 64 levels or holds a
// number out of range), and a start that brings up the three threads.
#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tavrin::utils;
using namespace testsupport;

TEST(Start, UnusableConfigurationEndsWithOneLineNamingThePathAndWhere) {
    TempDir dir;
    ::mkdir((dir.path + "/a-folder").c_str(), 0755);
    writeFile(dir.path + "/empty.json", "");
    writeFile(dir.path + "/comment.json", "// nothing here\n/* nor here */\n");
    writeFile(dir.path + "/truncated.json", "{\"SX1301_conf\": {");
    // A stray comma in the third line: the reader stops at the brace that follows it.
    writeFile(dir.path + "/comma.json", "{\n  \"gateway_conf\": {\n    \"port\": 9992,\n  }\n}\n");
    // 100,000 nested arrays under a member nobody reads: refused at the 65th level, before anything
    // copies or writes the document.
    writeFile(dir.path + "/deep.json", "{\"extra\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    writeFile(dir.path + "/overflow.json", "{\n  \"SX1301_conf\": {\"radio_0\": {\"freq\": 1e400}}\n}\n");
    struct Row {
        std::string path;
        std::string text;
    };
    const std::string expectedValue = "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
    const Row rows[] = {
        {dir.path + "/does-not-exist.json", "cannot read " + dir.path + "/does-not-exist.json: No such file or directory"},
        {dir.path + "/a-folder", "cannot read " + dir.path + "/a-folder: Is a directory"},
        {dir.path + "/empty.json", "invalid JSON format at " + dir.path + "/empty.json:1:1: " + expectedValue},
        {dir.path + "/comment.json", "invalid JSON format at " + dir.path + "/comment.json:3:1: " + expectedValue},
        {dir.path + "/truncated.json",
         "invalid JSON format at " + dir.path +
             "/truncated.json:1:18: syntax error while parsing object key - unexpected end of input; expected string literal"},
        {dir.path + "/comma.json",
         "invalid JSON format at " + dir.path +
             "/comma.json:4:3: syntax error while parsing object key - unexpected '}'; expected string literal"},
        {dir.path + "/deep.json", "invalid JSON format at " + dir.path + "/deep.json:1:74: JSON nested deeper than 64 levels"},
        {dir.path + "/overflow.json",
         "invalid JSON format at " + dir.path + "/overflow.json:2:39: number overflow parsing '1e400'"},
    };
    for (const Row& row : rows) {
        auto r = runProcess(tavrinBinary(), {.args = {"start", "-c", row.path}, .workDir = dir.path});
        EXPECT_FALSE(r.timedOut) << row.path;
        EXPECT_EQ(r.exitStatus, 1) << row.path;
        EXPECT_EQ(r.err, "Error: unhandled exception: " + row.text + " [ValueError]\n") << row.path;
        EXPECT_EQ(r.out, "") << row.path;
    }
}

TEST(Start, DefaultPathIsReadFromTheWorkingFolder) {
    TempDir dir;
    auto r = runProcess(tavrinBinary(), {.args = {"start"}, .workDir = dir.path});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Error: unhandled exception: cannot read global_conf.json: No such file or directory [ValueError]\n");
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
