#include "web/config_file.h"

#include "config/checks.h"
#include "config/config_file.h"
#include "utils/file_descriptor.h"
#include "utils/json_merge.h"
#include "utils/json_read.h"
#include "utils/read_file.h"
#include "web/console_address.h"
#include "web/ctx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

using tavrin::utils::FileDescriptor;
using tavrin::utils::Json;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonMember;
using tavrin::utils::merge;
using tavrin::utils::raiseSystemError;
using tavrin::utils::readWholeFile;
using tavrin::config::checkForwards;
using tavrin::config::checkLorawanConf;
using tavrin::config::checkSx1301Conf;
using tavrin::config::parseConfigText;

namespace tavrin::web {

namespace api {

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raiseSystemError(errno);
        done += static_cast<std::size_t>(n);
    }
}

// The folder (with its final '/') and the name of the file a path names, symbolic links resolved.
std::pair<std::string, std::string> resolvedFolderAndName(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) raiseSystemError(errno);
    std::string target = resolved;
    auto slash = target.rfind('/');
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// Temporary files of a rewrite are ".<name>.patch-" and the six characters mkstemp adds.
std::string temporaryPrefix(const std::string& name) { return "." + name + ".patch-"; }
constexpr std::size_t kTemporarySuffixLength = 6;

void removeStaleTemporaryFilesIn(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::string prefix = temporaryPrefix(name);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName.size() != prefix.size() + kTemporarySuffixLength || !entryName.starts_with(prefix)) continue;
        stale.emplace_back(entryName);
    }
    ::closedir(dir);
    for (const std::string& entryName : stale) {
        std::string path = folder + entryName;
        struct stat info {};
        // Only plain files: anything else of that name is not ours.
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

// Replaces the file at `path` (a symbolic link is followed: the file it names is replaced) by
// `text`: a temporary file in the same folder gets the text and the old file's permission bits
// and owner, is flushed to disk and renamed over the old one. On failure the temporary file is
// removed and the old file is left as it was.
void replaceFile(const std::string& path, const std::string& text) {
    auto [folder, name] = resolvedFolderAndName(path);
    std::string target = folder + name;
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) raiseSystemError(errno);

    removeStaleTemporaryFilesIn(folder, name);
    std::string temp = folder + temporaryPrefix(name) + std::string(kTemporarySuffixLength, 'X');
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.fd < 0) raiseSystemError(errno);
    try {
        if (::fchmod(file.fd, info.st_mode & 07777) != 0) raiseSystemError(errno);
        // Keeps the owner when we may (running as root); otherwise the file is ours already.
        if (::fchown(file.fd, info.st_uid, info.st_gid) != 0 && errno != EPERM) raiseSystemError(errno);
        writeAll(file.fd, text);
        if (::fsync(file.fd) != 0) raiseSystemError(errno);
        int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) raiseSystemError(errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) raiseSystemError(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Makes the rename itself durable; the file is whole either way.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// Runs one section's reader; its error becomes ConfigRefusedError for that section.
template <class Read>
void checkSection(const char* section, Read read) {
    try {
        read();
    } catch (const std::exception& e) {
        throw ConfigRefusedError(section, e.what());
    }
}

}  // namespace

void checkConfig(const Json& document) {
    // The LoRa thread hands the reader the member itself, or nothing when it is absent.
    checkSection("SX1301_conf", [&] { checkSx1301Conf(jsonFind(document, "SX1301_conf")); });
    checkSection("gateway_conf", [&] {
        checkForwards(document);
        checkConsoleAddress(document);
    });
    checkSection("lorawan_conf", [&] { checkLorawanConf(jsonMember(document, "lorawan_conf")); });
}

void checkConfigChange(const Context& ctx, const Json& current, const Json& merged) {
    checkConfig(merged);
    const ConsoleAddress before = readConsoleAddress(current).address;
    const ConsoleAddress after = readConsoleAddress(merged).address;
    if (after.sameAs(before)) return;
    if (ctx.serving && after.sameAs(*ctx.serving)) return;
    // The console holds its own socket until the process ends: the new address is tried beside it.
    if (auto problem = tryBindingBeside(after, ctx.serving)) throw ConfigRefusedError("gateway_conf", *problem);
}

void removeStaleTemporaryFiles(const std::string& configPath) {
    try {
        auto [folder, name] = resolvedFolderAndName(configPath);
        removeStaleTemporaryFilesIn(folder, name);
    } catch (const std::system_error&) {
        // No file: nothing was ever rewritten there.
    }
}

boost::asio::awaitable<Json> getForwarderConfig(Context& ctx) {
    Json config = parseConfigText(readWholeFile(ctx.configPath), ctx.configPath);
    co_return config;
}

boost::asio::awaitable<ConfigRewrite> rewriteForwarderConfig(Context& ctx, std::optional<Json> patch,
                                                             ConfigCheck check) {
    // Nothing here suspends: the read, the merge, the check and the replacement of one patch are
    // done before any other request of the web thread runs.
    ConfigRewrite rewrite;
    rewrite.previousText = readWholeFile(ctx.configPath);
    rewrite.previous = parseConfigText(rewrite.previousText, ctx.configPath);
    rewrite.merged = merge(rewrite.previous, patch);
    if (check) {
        check(rewrite.previous, rewrite.merged);
    } else {
        checkConfigChange(ctx, rewrite.previous, rewrite.merged);
    }
    replaceFile(ctx.configPath, rewrite.merged.dump(2));
    co_return rewrite;
}

boost::asio::awaitable<Json> updateForwarderConfig(Context& ctx, std::optional<Json> patch, ConfigCheck check) {
    ConfigRewrite rewrite = co_await rewriteForwarderConfig(ctx, std::move(patch), std::move(check));
    co_return std::move(rewrite.merged);
}

void restoreForwarderConfig(Context& ctx, const std::string& text) { replaceFile(ctx.configPath, text); }

}  // namespace api

}  // namespace tavrin::web
