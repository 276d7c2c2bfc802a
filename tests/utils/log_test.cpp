// Log lines gathered by a thread and written together: whole lines, in order, in writes a pipe
// takes in one piece. Standard output is one end of a SOCK_SEQPACKET pair here, so that each write
// arrives as one message of its own.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;

namespace {

// Standard output into a socket that keeps write boundaries, for the life of the object.
class WritesCapture {
public:
    WritesCapture() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        int size = 4 << 20;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        reader_ = pair[1];
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pair[0], STDOUT_FILENO);
        ::close(pair[0]);
    }
    ~WritesCapture() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(reader_);
    }

    // The writes made so far, one string each.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        std::string buffer(1 << 20, '\0');
        for (;;) {
            ssize_t n = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) return out;
            out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
    }

private:
    int reader_ = -1;
    int saved_ = -1;
};

std::string lineOf(int n, std::size_t length) {
    std::string text = "line " + std::to_string(n) + " ";
    text.resize(length, 'x');
    return text;
}

}  // namespace

TEST(LogGathering, WritesWholeLinesInOrderInPiecesAPipeTakesAtOnce) {
    WritesCapture capture;
    int firstLineCalls = 0;
    std::string expected;
    {
        LogGathering gathering([&] { ++firstLineCalls; });
        {
            const LogGathering::Scope scope(gathering);
            for (int i = 0; i < 100; ++i) {
                const std::string line = lineOf(i, i == 50 ? kLogWriteSize + 100 : 90);
                writeLogLine(line);
                expected += line + "\n";
            }
        }
        EXPECT_TRUE(capture.writes().empty()) << "nothing before the flush";
        EXPECT_EQ(firstLineCalls, 1);
        gathering.flush();
        EXPECT_TRUE(gathering.empty());
    }
    const std::vector<std::string> writes = capture.writes();
    std::string joined;
    bool longLineAlone = false;
    for (const std::string& w : writes) {
        joined += w;
        ASSERT_EQ(w.back(), '\n');
        if (w.size() > kLogWriteSize) {
            EXPECT_EQ(w, lineOf(50, kLogWriteSize + 100) + "\n");
            longLineAlone = true;
        }
    }
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(longLineAlone);
    EXPECT_LT(writes.size(), 10u) << "lines go out together";
}

TEST(LogGathering, OnlyTheScopesThreadGathersAndABigGatheringIsWrittenAtOnce) {
    WritesCapture capture;
    LogGathering gathering([] {});
    {
        const LogGathering::Scope scope(gathering);
        std::thread([] { writeLogLine("another thread"); }).join();
        EXPECT_EQ(capture.writes(), std::vector<std::string>{"another thread\n"});
        writeLogLine("gathered");
    }
    writeLogLine("after the scope");
    EXPECT_EQ(capture.writes(), std::vector<std::string>{"after the scope\n"});

    // Past kMaxGatheredLog bytes the gathering writes what it holds without waiting for a flush.
    const LogGathering::Scope scope(gathering);
    std::size_t gathered = std::string("gathered\n").size();
    int n = 0;
    while (gathered < kMaxGatheredLog) {
        const std::string line = lineOf(n++, 200);
        writeLogLine(line);
        gathered += line.size() + 1;
    }
    std::string joined;
    for (const std::string& w : capture.writes()) joined += w;
    EXPECT_EQ(joined.substr(0, 9), "gathered\n");
    EXPECT_EQ(joined.size(), gathered);
    EXPECT_TRUE(gathering.empty());
}
