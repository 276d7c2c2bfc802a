// The configuration file API (read, patch merged and written by replacing the file), on real files
// in a temporary folder. The service-manager commands are in web_service_command_test.cpp.
#include "web/config_file.h"

#include "support/error_text.h"
#include "support/process.h"
#include "threadproxy/thread_proxy.h"
#include "utils/json.h"
#include "web/console_address.h"
#include "web/ctx.h"
#include "support/stdout_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <vector>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::web;
using namespace testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Holds a line comment and a block comment: reading accepts them, and any rewrite drops them.
const char* kCommented = R"(// gateway settings
{
    "SX1301_conf": {"lorawan_public": true, /* sync word */ "clksrc": 1},
    "gateway_conf": {"gateway_ID": "AA555A0000000000", "port": 9992}
}
)";

// Each test gets a fresh folder for the database and the configuration file. SetUp does not create
// the file; each test writes it when needed.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir();
        confPath_ = dir_ + "/global_conf.json";
        ctx_ = newContext(*proxy_, dir_ + "/tavrin.sqlite3", confPath_);
    }
    void TearDown() override { removeTree(dir_); }

    // The file mechanics on their own: any document may be written.
    asio::awaitable<Json> update(std::optional<Json> patch) {
        // The check passed here accepts any document, so these tests exercise reading, merging and
        // replacing alone. The call without it, in the test of refused patches, applies the
        // readers' checks.
        return api::updateForwarderConfig(*ctx_, std::move(patch), [](const Json&, const Json&) {});
    }

    template <class T>
    T await(asio::awaitable<T> work) {
        // restart lets run go again after an earlier await ran out of work. future.get rethrows
        // what the coroutine threw, which is how the API's failures reach the tests.
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        io_.restart();
        io_.run();
        return future.get();
    }
    // The entries of the folder other than the database.
    std::vector<std::string> folderEntries() const {
        // Leaving the database out means only a stray temporary file can make this list longer
        // than the configuration file.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "tavrin.sqlite3") names.push_back(e.path().filename().string());
        return names;
    }

    std::shared_ptr<MainThreadProxy> proxy_ = newMainThreadProxy("main", 0);
    asio::io_context io_;
    std::string dir_, confPath_;
    std::shared_ptr<Context> ctx_;
};

TEST_F(ConfigFileTest, ReadsTheFileWithComments) {
    writeFile(confPath_, kCommented);
    // Comments are dropped and members keep the order they have in the file.
    Json config = await(api::getForwarderConfig(*ctx_));
    EXPECT_EQ(config.dump(),
              R"({"SX1301_conf":{"lorawan_public":true,"clksrc":1},"gateway_conf":{"gateway_ID":"AA555A0000000000","port":9992}})");
}

TEST_F(ConfigFileTest, EmptyPatchRewritesWithoutCommentsOrFinalLineBreak) {
    writeFile(confPath_, kCommented);
    // An empty patch still rewrites the file: two-space indent, no comments, no line break after
    // the closing brace. The returned document dumps to the same text.
    Json merged = await(update(Json::object()));
    std::string expected =
        "{\n"
        "  \"SX1301_conf\": {\n"
        "    \"lorawan_public\": true,\n"
        "    \"clksrc\": 1\n"
        "  },\n"
        "  \"gateway_conf\": {\n"
        "    \"gateway_ID\": \"AA555A0000000000\",\n"
        "    \"port\": 9992\n"
        "  }\n"
        "}";
    EXPECT_EQ(readFile(confPath_), expected);
    EXPECT_EQ(merged.dump(2), expected);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"global_conf.json"});
}

TEST_F(ConfigFileTest, PatchIsMergedAndWrittenAndReturned) {
    writeFile(confPath_, kCommented);
    // Inside gateway_conf the untouched "port" comes first and the named keys follow it.
    // "extra":null is added as a null member.
    Json patch = Json::parse(R"({"gateway_conf":{"gateway_ID":"0102030405060708","servers":[1]},"extra":null})");
    Json merged = await(update(patch));
    EXPECT_EQ(merged.dump(),
              R"({"SX1301_conf":{"lorawan_public":true,"clksrc":1},"gateway_conf":{"port":9992,"gateway_ID":"0102030405060708","servers":[1]},"extra":null})");
    EXPECT_EQ(Json::parse(readFile(confPath_)), merged);
    EXPECT_EQ(await(api::getForwarderConfig(*ctx_)), merged);
}

TEST_F(ConfigFileTest, ReplacementKeepsPermissionBitsAndReplacesTheFile) {
    // Each mode, read-only 0444 included, survives the rewrite. The inode changes each time, so
    // the new text goes into another file that takes the name.
    for (mode_t mode : {0600, 0640, 0664, 0444}) {
        writeFile(confPath_, R"({"a":1})");
        ASSERT_EQ(::chmod(confPath_.c_str(), mode), 0);
        struct stat before {};
        ::stat(confPath_.c_str(), &before);
        await(update(Json{{"b", 2}}));
        struct stat after {};
        ::stat(confPath_.c_str(), &after);
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_NE(after.st_ino, before.st_ino) << "the file is replaced, not rewritten in place";
        EXPECT_EQ(readFile(confPath_), "{\n  \"a\": 1,\n  \"b\": 2\n}");
        ::chmod(confPath_.c_str(), 0644);
        fs::remove(confPath_);
    }
}

// Updating through a link leaves the link a link, and the text lands in the file it names.
TEST_F(ConfigFileTest, ASymbolicLinkKeepsPointingAtTheReplacedFile) {
    std::string real = dir_ + "/real.json";
    writeFile(real, R"({"a":1})");
    fs::create_symlink(real, confPath_);
    await(update(Json{{"a", 2}}));
    EXPECT_TRUE(fs::is_symlink(confPath_));
    EXPECT_EQ(readFile(real), "{\n  \"a\": 2\n}");
}

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFileWhole) {
    const std::string old = R"({"gateway_conf":{"port":1}})";
    writeFile(confPath_, old);
    // The new text is larger than the process may write: the write fails with EFBIG half-way.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when the size limit is passed. Ignoring it turns that
    // into the EFBIG error of the write.
    auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 64 bytes is far below the new text, whose note alone is 500 characters, so the write stops
    // part-way.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        await(update(Json{{"note", std::string(500, 'x')}}));
    } catch (const std::system_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    // The thrown system_error carries the standard text for EFBIG. The checks after it show that
    // the old file is whole and that the temporary file is gone.
    EXPECT_EQ(error, std::system_error(EFBIG, std::system_category()).what());
    EXPECT_EQ(readFile(confPath_), old);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"global_conf.json"}) << "temporary file left behind";
}

TEST_F(ConfigFileTest, FailuresLeaveTheFileAlone) {
    // Missing file: both operations fail with the system's text and create nothing.
    EXPECT_THROW(
        {
            try {
                await(api::getForwarderConfig(*ctx_));
            } catch (const std::system_error& e) {
                // The text is the system's alone, with no path in it.
                EXPECT_STREQ(e.what(), "No such file or directory");
                throw;
            }
        },
        std::system_error);
    // The update fails the same way and does not create the file.
    EXPECT_THROW(await(update(Json::object())), std::system_error);
    EXPECT_FALSE(fs::exists(confPath_));

    // Text that is not JSON, or nested too deep: the file and where it stops, file untouched.
    const std::string expectedValue = "syntax error while parsing value - unexpected end of input; expected '[', "
                                      "'{', or a literal";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{\"a\": ", "invalid JSON format at " + confPath_ + ":1:7: " + expectedValue},
        {"{\"a\":\n  " + std::string(100000, '['), "invalid JSON format at " + confPath_ + ":2:66: JSON nested deeper than 64 levels"},
        {"{\"a\": 1e400}", "invalid JSON format at " + confPath_ + ":1:7: number overflow parsing '1e400'"},
    };
    for (const Case& c : cases) {
        writeFile(confPath_, c.text);
        EXPECT_EQ(testsupport::messageOf<ValueError>([&] { await(api::getForwarderConfig(*ctx_)); }), c.message);
        // The update parses the file first and fails with the same message before writing
        // anything.
        EXPECT_EQ(testsupport::messageOf<ValueError>([&] { await(update(Json{{"a", 1}})); }), c.message);
        EXPECT_EQ(readFile(confPath_), c.text);
    }

    // A patch that cannot be written as JSON text (invalid UTF-8): file untouched.
    writeFile(confPath_, R"({"a":1})");
    // The patch merges, but turning the result into text throws Json::type_error on the bytes that
    // are not UTF-8. The old file stays and no temporary file remains.
    EXPECT_THROW(await(update(Json{{"b", std::string("\xff\xfe")}})), Json::type_error);
    EXPECT_EQ(readFile(confPath_), R"({"a":1})");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"global_conf.json"});
}

// All five updates are spawned before the context runs. The final file holds every key, so no
// update overwrote another's result, and the keys follow the spawn order.
TEST_F(ConfigFileTest, ConcurrentPatchesAreAppliedOneAfterTheOther) {
    writeFile(confPath_, R"({"a":0})");
    std::vector<std::future<Json>> results;
    for (int i = 1; i <= 5; ++i)
        results.push_back(asio::co_spawn(io_, update(Json{{"k" + std::to_string(i), i}}),
                                         asio::use_future));
    io_.run();
    for (auto& r : results) r.get();
    EXPECT_EQ(Json::parse(readFile(confPath_)).dump(), R"({"a":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5})");
}

// The example configuration: every section as the threads read it.

TEST_F(ConfigFileTest, PatchThatAThreadWouldRefuseLeavesTheFileUntouched) {
    // The example configuration dumped with a two-space indent, so the file can be compared byte
    // for byte after each refusal.
    const std::string original = exampleConf().dump(2);
    struct Case {
        const char* patch;
        const char* section;
        std::string message;
    };
    const Case cases[] = {
        {R"({"SX1301_conf":{"radio_0":{"type":"SX9999"}}})", "SX1301_conf",
         R"(SX1301_conf.radio_0.type "SX9999": "SX1255" or "SX1257" expected)"},
        {R"({"SX1301_conf":{"chan_multiSF_3":{"if":3000000000}}})", "SX1301_conf",
         "SX1301_conf.chan_multiSF_3.if 3000000000: an offset from -400000 to 400000 Hz expected"},
        {R"({"SX1301_conf":null})", "SX1301_conf", "SX1301_conf null: an object expected"},
        // Values the concentrator library refuses at the next start.
        {R"({"SX1301_conf":{"tx_lut_2":{"pa_gain":4}}})", "SX1301_conf",
         "SX1301_conf.tx_lut_2.pa_gain 4: an integer from 0 to 3 expected"},
        {R"({"SX1301_conf":{"chan_multiSF_3":{"radio":2}}})", "SX1301_conf",
         "SX1301_conf.chan_multiSF_3.radio 2: 0 or 1 expected"},
        {R"({"SX1301_conf":{"radio_1":{"freq":"924400000"}}})", "SX1301_conf",
         R"(SX1301_conf.radio_1.freq "924400000": an SX1257 centre frequency from 862000000 to 1020000000 Hz expected)"},
        {R"({"gateway_conf":{"gateway_ID":"hello"}})", "gateway_conf",
         R"(gateway_conf.gateway_ID "hello": 16 hexadecimal digits expected)"},
        {R"({"gateway_conf":{"listen":"::1::"}})", "gateway_conf", R"(gateway_conf: listen "::1::" is not an IP address)"},
        {R"({"lorawan_conf":{"region":"MARS"}})", "lorawan_conf", "lorawan_conf: Unknown region `MARS`"},
        {R"({"lorawan_conf":{"abp":7}})", "lorawan_conf", "lorawan_conf: Missing abp or not an array"},
        {R"({"lorawan_conf":{"door_sense_keys":["00"]}})", "lorawan_conf",
         "lorawan_conf.door_sense_keys must be an array of six keys (SF7 to SF12)"},
    };
    for (const Case& c : cases) {
        writeFile(confPath_, original);
        try {
            // Without a check argument, the update applies the checks of the threads that read
            // each section. A refusal names the section and the reader's message, and nothing is
            // written.
            await(api::updateForwarderConfig(*ctx_, Json::parse(c.patch)));
            ADD_FAILURE() << c.patch << " was written";
        } catch (const ConfigRefusedError& e) {
            EXPECT_EQ(e.section, c.section) << c.patch;
            EXPECT_EQ(std::string(e.what()), c.message) << c.patch;
        }
        EXPECT_EQ(readFile(confPath_), original) << c.patch;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"global_conf.json"}) << c.patch;
    }

    // A patch every reader takes is written, and reading it logs nothing.
    testing::internal::CaptureStdout();
    Json merged = await(api::updateForwarderConfig(
        *ctx_, Json::parse(R"({"gateway_conf":{"serv_port_up":1701},)"
                           R"("SX1301_conf":{"tx_lut_1":{"dig_gain":3,"pa_gain":3,"mix_gain":15}}})")));
    // Taking this patch passes every reader without printing anything.
    EXPECT_EQ(testsupport::capturedStdout(), "");
    EXPECT_EQ(merged["gateway_conf"]["serv_port_up"], 1701);
    EXPECT_EQ(merged["SX1301_conf"]["tx_lut_1"]["mix_gain"], 15);
    EXPECT_EQ(Json::parse(readFile(confPath_)), merged);
}

TEST_F(ConfigFileTest, TemporaryFilesOfAnInterruptedRewriteAreRemoved) {
    auto leave = [&](const std::string& name) { writeFile(dir_ + "/" + name, "{\"half\":"); };
    // Left by interrupted rewrites of this file: removed.
    leave(".global_conf.json.patch-AbC123");
    leave(".global_conf.json.patch-zz9ZZ0");
    // Anything else stays: other names, other files' temporaries, a folder of the same shape.
    const std::vector<std::string> kept = {".global_conf.json.patch-AbC1234", ".global_conf.json.patch-AbC12",
                                           ".global_conf.json.bak", ".other.json.patch-AbC123", "global_conf.json"};
    for (const auto& name : kept) leave(name);
    fs::create_directory(dir_ + "/.global_conf.json.patch-DIR123");
    writeFile(confPath_, R"({"a":1})");

    auto entries = [&] {
        auto names = folderEntries();
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> expected = kept;
    expected.push_back(".global_conf.json.patch-DIR123");
    std::sort(expected.begin(), expected.end());

    // At start (before any patch) ...
    api::removeStaleTemporaryFiles(confPath_);
    EXPECT_EQ(entries(), expected);
    // ... and by the next patch.
    leave(".global_conf.json.patch-Qq1234");
    // The update removes the temporary left since the last clean-up and leaves none of its own.
    await(update(Json{{"b", 2}}));
    EXPECT_EQ(entries(), expected);

    // Beside the file a symbolic link names, where the rewrite writes them.
    fs::create_directory(dir_ + "/etc");
    writeFile(dir_ + "/etc/real.json", R"({"a":1})");
    writeFile(dir_ + "/etc/.real.json.patch-AbC123", "");
    fs::create_symlink(dir_ + "/etc/real.json", dir_ + "/link.json");
    // The link is followed: the stray file beside the target in etc is removed while the target
    // itself stays.
    api::removeStaleTemporaryFiles(dir_ + "/link.json");
    EXPECT_FALSE(fs::exists(dir_ + "/etc/.real.json.patch-AbC123"));
    EXPECT_TRUE(fs::exists(dir_ + "/etc/real.json"));

    // No file, no folder: nothing to do, no error.
    EXPECT_NO_THROW(api::removeStaleTemporaryFiles(dir_ + "/missing/global_conf.json"));
}

}  // namespace

// The broadcast address of one of this host's interfaces binds, but no client reaches a server
// there: a patch may not choose it.
TEST(ConsoleAddressCheck, TheBroadcastAddressOfAnInterfaceIsRefused) {
    std::string name, broadcast;
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    // The loop stops at the first interface with an IPv4 broadcast address. Its name and the
    // address in dotted text are what the message must contain.
    for (const ifaddrs* i = list; i != nullptr && broadcast.empty(); i = i->ifa_next) {
        // ifa_broadaddr may be null, and an interface without IFF_BROADCAST has no broadcast
        // address to try.
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr, text, sizeof text);
        name = i->ifa_name;
        broadcast = text;
    }
    ::freeifaddrs(list);
    // A host without such an interface skips the test rather than passing or failing it.
    if (broadcast.empty()) GTEST_SKIP() << "no interface of this host has an IPv4 broadcast address";
    try {
        checkConsoleAddress(Json{{"gateway_conf", {{"listen", broadcast}}}});
        ADD_FAILURE() << broadcast << " was taken";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "listen " + broadcast + " is the broadcast address of " + name + ", not an address of this host");
    }
}
