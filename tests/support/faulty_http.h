// An HTTP destination that misbehaves, on 127.0.0.1: it reads each request whole, then resets the
// connection, or answers a redirect to a new path (for ever), or answers 200 with a body of the
// given size. Runs a thread of its own, stopped and joined by the destructor.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FaultyHttpServer {
public:
    enum class Mode { Reset, RedirectForever, HugeBody };

    explicit FaultyHttpServer(Mode mode, std::size_t bodySize = 0);
    ~FaultyHttpServer();
    FaultyHttpServer(const FaultyHttpServer&) = delete;
    FaultyHttpServer& operator=(const FaultyHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/uplink") const;
    // Requests read whole so far, and their targets in order.
    std::size_t requests();
    std::vector<std::string> targets();

private:
    void loop();
    Mode mode_;
    std::size_t bodySize_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace testsupport
