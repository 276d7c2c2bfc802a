// Many raw TCP connections to one loopback port at once, driven from the test thread with
// non-blocking sockets and poll: for tests of a server facing many slow, idle or hostile clients.
// Nothing is sent or read except inside run(); every run is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ClientSwarm {
public:
    explicit ClientSwarm(int port);
    ~ClientSwarm();  // closes what is still open
    ClientSwarm(const ClientSwarm&) = delete;
    ClientSwarm& operator=(const ClientSwarm&) = delete;

    // Opens n more connections; their indexes follow the earlier ones. Throws when one cannot be
    // made. A connection is complete once the server's kernel has it, accepted or not.
    void open(std::size_t n);
    std::size_t size() const { return conns_.size(); }

    // Queues bytes for connection i (sent during run()).
    void send(std::size_t i, const std::string& bytes);
    // Queues `line` again and again on connection i, `total` bytes in all.
    void sendRepeated(std::size_t i, const std::string& line, std::size_t total);

    // Sends what is queued and reads what arrives until `done()` holds or the time is up; true
    // when done() held. Without `done`, runs until nothing is queued and every connection is
    // closed. `tick` runs about every 20 ms (sampling, keeping other peers busy).
    bool run(std::chrono::milliseconds timeout, const std::function<bool()>& done = {},
             const std::function<void()>& tick = {});

    const std::string& received(std::size_t i) const { return conns_[i].in; }
    // The peer closed (end of stream or reset) or the connection failed.
    bool closed(std::size_t i) const { return conns_[i].closed; }
    std::size_t closedCount() const;
    std::size_t bytesSent(std::size_t i) const { return conns_[i].sent; }

    // Ends connection i from this side: a reset (RST) or an ordinary close.
    void reset(std::size_t i);
    void close(std::size_t i);
    void closeAll();

private:
    struct Conn {
        int fd = -1;
        std::string out;
        std::size_t outPos = 0;
        std::string repeat;
        std::size_t repeatLeft = 0;
        std::string in;
        std::size_t sent = 0;
        bool closed = false;
        bool sendFailed = false;
    };
    bool pending(const Conn& c) const { return !c.sendFailed && (c.outPos < c.out.size() || c.repeatLeft > 0); }
    void pump(Conn& c, short revents);
    int port_;
    std::vector<Conn> conns_;
};

}  // namespace testsupport
