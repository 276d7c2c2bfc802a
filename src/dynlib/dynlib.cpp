/*
 * Loads shared libraries with dlopen, trying file names in order, and looks up their entry points
 * with dlsym. Every failure writes one line to standard error and exits with status 1 instead of
 * returning. executableDir reads /proc/self/exe to find the running program's folder.
 */
#include "dynlib/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dynlib {

namespace {

[[noreturn]] void fail(std::string_view prefix, std::string_view name) {
    std::string line;
    line.reserve(prefix.size() + name.size() + 1);
    // The line is built in one buffer so that it goes out in a single fwrite.
    line.append(prefix).append(name).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

void* openFirst(std::initializer_list<const char*> fileNames, std::string_view reportedName) {
    for (const char* fileName : fileNames) {
        if (void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) return handle;
    }
    fail("could not load: ", reportedName);
}

void* importSymbol(void* library, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) fail("could not import: ", name);
    return symbol;
}

void initialisationFailed(std::string_view libraryName) { fail("could not initialise: ", libraryName); }

std::string executableDir() {
    char path[4096];
    // readlink does not NUL-terminate the path, so n supplies the length.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace dynlib
