/*
 * Controls the preloaded wall-clock shim from the test side. The constructor creates a fresh
 * temporary directory holding one file, sizes the file to one long long and keeps a shared
 * read-write mapping of it. env() names that file to the child process, and set() stores the
 * offset into the mapping, where the child's own mapping of the same file sees it. The destructor
 * unmaps the file and removes the directory.
 */
#include "support/wall_clock_shift.h"

#include "support/process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <stdexcept>

namespace testsupport {

WallClockShift::WallClockShift() : dir_(makeTempDir()), file_(dir_ + "/wall_clock_shift") {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // ftruncate zero-fills the new file, which is why the offset starts at 0 without any explicit
    // store.
    if (fd < 0 || ::ftruncate(fd, sizeof(long long)) != 0) throw std::runtime_error("cannot make " + file_);
    void* map = ::mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + file_);
    offset_ = static_cast<long long*>(map);
}

WallClockShift::~WallClockShift() {
    ::munmap(offset_, sizeof(long long));
    removeTree(dir_);
}

std::map<std::string, std::string> WallClockShift::env() const {
    return {{"LD_PRELOAD", TAVRIN_WALL_CLOCK_SHIFT_LIB},
            {"WALL_CLOCK_SHIFT_FILE", file_},
            {"ASAN_OPTIONS", asanOptionsWith("verify_asan_link_order=0")}};
}

void WallClockShift::set(std::chrono::nanoseconds offset) {
    // A single aligned atomic store, so a reading in the child sees either the old value or the
    // new one, never half of each.
    __atomic_store_n(offset_, static_cast<long long>(offset.count()), __ATOMIC_RELAXED);
}

std::optional<std::chrono::seconds> loggedAhead(const std::string& output, const std::string& needle) {
    // The stamp must open the line, and its fraction is matched but dropped. A line stamped
    // 12:00:30.9Z read when now is 12:00:00.4 gives 29.6 s, which duration_cast truncates toward
    // zero to 29 s.
    static const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d+Z)");
    for (std::size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) {
        const std::size_t newline = output.rfind('\n', at);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        const std::string line = output.substr(begin, at - begin);
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) continue;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC, matching the trailing Z.
        const auto logged = std::chrono::system_clock::from_time_t(::timegm(&tm));
        return std::chrono::duration_cast<std::chrono::seconds>(logged - std::chrono::system_clock::now());
    }
    return std::nullopt;
}

}  // namespace testsupport
