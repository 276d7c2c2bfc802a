// Loopback peers for tests that watch what the gateway sends: a UDP receiver on one or more
// consecutive ports that keeps every datagram, and a small HTTP/1.1 server that keeps every
// request (and either answers 200 at once or never answers). Both run a thread of their own,
// stopped and joined by the destructor; every wait is bounded. No GoogleTest here: the benchmarks
// link these helpers too (net_support).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A port free on every address at the moment of the call (TCP when `tcp`, else UDP), outside the
// kernel's range of ephemeral ports where it can: no connection made meanwhile takes it.
int freeLoopbackPort(bool tcp = true);

// A loopback address and port on which nothing listens for UDP (the port was free a moment ago).
int unusedUdpPort();

// A TCP socket, bound to the loopback address `source` when one is given and with the receive
// buffer set when `receiveBuffer` > 0; connectLoopback then connects it to 127.0.0.1:port. Both
// throw std::runtime_error on failure (the socket stays the caller's to close).
int loopbackSocket(const std::string& source = {}, int receiveBuffer = 0);
void connectLoopback(int fd, int port);

// A TCP port on 127.0.0.1 held by a socket of this process for as long as the object lives (as
// another program's server holds it): bound to `port` (0: a free one) and listening when `listen`.
class HeldTcpPort {
public:
    explicit HeldTcpPort(int port = 0, bool listen = true);
    ~HeldTcpPort();
    HeldTcpPort(const HeldTcpPort&) = delete;
    HeldTcpPort& operator=(const HeldTcpPort&) = delete;
    bool ok() const { return ok_; }  // false when the port could not be had
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// One datagram to 127.0.0.1:port from a socket of its own.
void sendDatagram(int port, const std::string& datagram);

struct Datagram {
    int port = 0;  // the receiving port
    std::string bytes;
    std::chrono::steady_clock::time_point arrival;
    int sourcePort = 0;  // the sender's port
};

class UdpCapture {
public:
    // Called on the receive thread for each datagram, before it is kept. Given to the constructor,
    // so that it is in place before the receive thread starts; it must not call back into the
    // capture.
    using DatagramHandler = std::function<void(const Datagram&)>;

    // Binds 127.0.0.1 on `count` consecutive ports (found by trying random bases).
    explicit UdpCapture(int count = 1, DatagramHandler onDatagram = {});
    ~UdpCapture();
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    int firstPort() const { return ports_.front(); }
    int lastPort() const { return ports_.back(); }
    const std::vector<int>& ports() const { return ports_; }

    // Waits until at least `n` datagrams arrived in all; false after `timeout`.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Datagram> datagrams();
    std::size_t count();

private:
    const DatagramHandler onDatagram_;
    void loop();
    std::vector<int> ports_;
    std::vector<int> fds_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Datagram> received_;
};

struct HttpRequestSeen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    std::chrono::steady_clock::time_point arrival;

    // The first header of that name (any case), or "" when absent.
    std::string header(const std::string& name) const;
};

class HttpCapture {
public:
    // `answer` false: requests are read and kept, the connection stays open and unanswered until
    // the server is destroyed.
    explicit HttpCapture(bool answer = true);
    ~HttpCapture();
    HttpCapture(const HttpCapture&) = delete;
    HttpCapture& operator=(const HttpCapture&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/uplink") const;

    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<HttpRequestSeen> requests();
    // Connections accepted so far.
    std::size_t connections();

private:
    void loop();
    bool answer_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HttpRequestSeen> requests_;
    std::size_t connections_ = 0;
};

}  // namespace testsupport
