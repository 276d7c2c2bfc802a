// Log lines: written by a thread of their own from a bounded buffer, so that a blocked output holds
// up no caller (lines beyond the buffer dropped and counted); gathered by a thread and written
// together: whole lines, in order, in writes a pipe takes in one piece. Standard output is one end
// of a SOCK_SEQPACKET pair or of a pipe here.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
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
        EXPECT_TRUE(flushLogOutput(std::chrono::seconds(10)));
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

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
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

namespace {

// Standard output into a pipe that the test reads only when it wants to, for the life of the object.
class HeldPipe {
public:
    HeldPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(ends[0], F_SETPIPE_SZ, 4096);  // the smallest pipe: full after a few lines
        reader_ = ends[0];
        EXPECT_TRUE(flushLogOutput(std::chrono::seconds(10)));
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
    }
    ~HeldPipe() {
        // Whatever is still to come goes to the pipe, read here, before standard output is put back.
        std::thread reader([this] { readUntil([] { return false; }, std::chrono::milliseconds(200)); });
        flushLogOutput(std::chrono::seconds(10));
        reader.join();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(reader_);
    }

    // Reads until `done` holds for what was read or `limit` passed without anything coming.
    std::string readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        char buffer[65536];
        while (!done()) {
            pollfd ready{reader_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) break;
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    std::string text;

private:
    int reader_ = -1;
    int saved_ = -1;
};

}  // namespace

// Nobody reads standard output: the lines beyond the buffer are dropped, and the thread that logs
// them goes on at once. When the output is read again, the lines that were kept come whole and in
// order, followed by one line that counts those that were lost.
TEST(LogOutput, BlockedOutputDropsAndCountsLinesWithoutHoldingTheCaller) {
    HeldPipe pipe;
    const std::size_t lineSize = 200;
    const int total = static_cast<int>(2 * kLogBufferSize / lineSize);
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < total; ++i) writeLogLine(lineOf(i, lineSize));
    });
    if (logging.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the logging thread waited for the output";
        while (logging.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            pipe.readUntil([] { return false; }, std::chrono::milliseconds(100));
        return;
    }
    EXPECT_FALSE(flushLogOutput(std::chrono::milliseconds(50))) << "the output takes nothing";

    const std::string text =
        pipe.readUntil([&] { return pipe.text.find(" log lines dropped: ") != std::string::npos && pipe.text.back() == '\n'; },
                       std::chrono::seconds(10));
    std::istringstream lines(text);
    std::vector<int> numbers;
    std::string last;
    for (std::string line; std::getline(lines, line); last = line) {
        if (line.find(" log lines dropped: ") != std::string::npos) continue;
        ASSERT_EQ(line.size(), lineSize) << line;
        numbers.push_back(std::stoi(line.substr(5)));
        ASSERT_EQ(line, lineOf(numbers.back(), lineSize));
    }
    ASSERT_FALSE(numbers.empty());
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]);
    // About the buffer's worth was kept (and what the pipe held), the rest counted.
    EXPECT_GE(numbers.size() * (lineSize + 1), kLogBufferSize - lineSize);
    EXPECT_LT(numbers.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(last, std::to_string(total - numbers.size()) + " log lines dropped: output blocked");
    EXPECT_EQ(countOf(text, " log lines dropped: "), 1u);

    // The output keeps up again: the next line is written, alone.
    writeLogLine("after");
    EXPECT_EQ(pipe.readUntil([&] { return pipe.text.size() >= text.size() + 6; }, std::chrono::seconds(10)),
              text + "after\n");
}
