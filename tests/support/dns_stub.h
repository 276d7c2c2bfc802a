// A name server on 127.0.0.1 for tests that resolve host names without leaving the machine: point
// the gateway at it (TAVRIN_NAMESERVER=<address()>). It answers every A query with one address, or
// answers that the name does not exist, or never answers at all; it counts what it was asked.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DnsStub {
public:
    enum class Mode { Answer, NotFound, Silent };

    // `ipv4`: the address of every answer (Mode::Answer).
    explicit DnsStub(Mode mode, std::string ipv4 = "127.0.0.1");
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    void setMode(Mode mode);
    // The names asked for so far, in order (one entry per query, retries included).
    std::vector<std::string> queries();

private:
    void loop();
    Mode mode_;
    std::string ipv4_;
    int fd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> queries_;
};

}  // namespace testsupport
