// The outside libraries are bound before the command line is looked at.
#include "support/process.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testsupport;

namespace {

// A folder put first on the loader's path, holding a "libsodium.so" that is not the real one.
struct FakeLibraryDir {
    // Each test gets its own fresh temporary folder, so a fake library from one test never reaches
    // another.
    std::string dir = makeTempDir();
    // The folder is removed when the object leaves scope, including after a failed EXPECT or a
    // skip.
    ~FakeLibraryDir() { removeTree(dir); }
};

// Returns the first zlib shared object found in the usual x86_64 or aarch64 library folders: a
// real library that loads but has no libsodium entry points. An empty result means none was found,
// and callers skip.
std::string someSharedLibraryWithoutSodium() {
    for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                                  "/lib/aarch64-linux-gnu/libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return "";
}

}  // namespace

TEST(LibraryBinding, VersionRunsWhenEveryLibraryBinds) {
    auto r = runProcess(tavrinBinary(), {.args = {"version"}});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "1.2.0\n");
    EXPECT_EQ(r.err, "");
}

// The loader finds the non-ELF file first on LD_LIBRARY_PATH, so loading fails. The empty stdout
// shows that the command line was never acted on.
TEST(LibraryBinding, UnloadableLibraryStopsEvenVersion) {
    FakeLibraryDir fake;
    writeFile(fake.dir + "/libsodium.so", "not a shared object");
    auto r = runProcess(tavrinBinary(), {.args = {"version"}, .env = {{"LD_LIBRARY_PATH", fake.dir}}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "could not load: libsodium.so\n");
}

// zlib loads cleanly, so the failure moves to the symbol lookup, which names sodium_init.
TEST(LibraryBinding, MissingEntryPointStopsEvenVersion) {
    std::string other = someSharedLibraryWithoutSodium();
    if (other.empty()) GTEST_SKIP() << "no stand-in shared library found";
    FakeLibraryDir fake;
    std::filesystem::create_symlink(other, fake.dir + "/libsodium.so");
    auto r = runProcess(tavrinBinary(), {.args = {"version"}, .env = {{"LD_LIBRARY_PATH", fake.dir}}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "could not import: sodium_init\n");
}

// Only the concentrator library is replaced here, and the import error names lgw_stop.
TEST(LibraryBinding, ConcentratorLibraryMissingEntryPoint) {
    std::string other = someSharedLibraryWithoutSodium();
    if (other.empty()) GTEST_SKIP() << "no stand-in shared library found";
    FakeLibraryDir fake;
    std::filesystem::create_symlink(other, fake.dir + "/libloragw.so");
    auto r = runProcess(tavrinBinary(), {.args = {"version"}, .env = {{"LD_LIBRARY_PATH", fake.dir}}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "could not import: lgw_stop\n");
}
