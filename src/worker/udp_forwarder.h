// Sending PUSH_DATA datagrams to the UDP destinations without ever holding a frame up.
//
// Each destination host has one IPv4 datagram socket, kept open and shared by all of its ports;
// it is made anew after a failed send and after the list of destinations changes. A numeric
// address needs no resolution. A host name is resolved on a thread of its own (the system's
// resolver blocks), so a slow or silent name server delays nothing but that host's datagrams:
// they wait in a bounded queue while the resolution runs, and fail with a logged reason when it
// fails or takes longer than its time limit. A resolution is kept for a few seconds, so a host is
// looked up at most once in that time rather than for every datagram.
//
// Datagrams go out in line, in as few system calls as the line allows (one for up to
// kDatagramsPerCall that share a socket). A socket that cannot take more for the moment holds the
// line: what follows waits behind it, and senders wait until it takes datagrams again. A sender
// may also gather datagrams (`UdpForwarderOptions::gathered`) and send them together later.
//
// Everything but the look-up threads runs on the event loop given at construction (the worker's).
#pragma once

#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "worker/worker_context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::worker {

// How long a resolution may take before the datagrams waiting for it fail.
inline constexpr std::chrono::milliseconds kResolveTimeLimit{2000};
// How long a resolution (its addresses or its failure) is used before the host is looked up again.
inline constexpr std::chrono::milliseconds kResolutionKeptFor{3000};
// Look-ups running at once (a look-up that outlived its time limit still counts until it ends).
inline constexpr std::size_t kMaxRunningLookups = 4;
// Datagrams of one host that may wait for its resolution.
inline constexpr std::size_t kMaxDatagramsAwaitingResolution = 1024;
// Datagrams handed to the system in one call.
inline constexpr std::size_t kDatagramsPerCall = 64;

// Environment variable naming the DNS server (IPv4 address, optionally ":port", default port 53)
// that destination host names are resolved through instead of the system's name servers.
inline constexpr const char* kNameServerVariable = "TAVRIN_NAMESERVER";

struct UdpForwarderOptions {
    std::chrono::milliseconds resolveTimeLimit = kResolveTimeLimit;
    std::chrono::milliseconds resolutionKeptFor = kResolutionKeptFor;
    std::size_t maxRunningLookups = kMaxRunningLookups;
    std::size_t maxAwaitingResolution = kMaxDatagramsAwaitingResolution;
    // "a.b.c.d" or "a.b.c.d:port"; empty: the system's configuration.
    std::string nameServer;
    // Empty: every datagram is sent as soon as its host is known. Otherwise datagrams are gathered
    // in line and this is called when one comes into an empty line; the owner then calls
    // `sendGathered` (soon: nothing else sends them).
    std::function<void()> gathered;
};

// "<now> UDP to <host>:<port>", the start of every line about a datagram, appended to `line`.
void appendUdpLinePrefix(std::string& line, timestamp::Timestamp now, std::string_view host, std::uint16_t port);
// Writes the line of a datagram that was not sent: "<now> UDP to <host>:<port> failed: <reason>".
void writeUdpFailure(timestamp::Timestamp now, std::string_view host, std::uint16_t port, std::string_view reason);

// The defaults, with `nameServer` from TAVRIN_NAMESERVER. A value that is not an IPv4 address
// with an optional port is ignored with one "ERROR: " line.
UdpForwarderOptions udpForwarderOptionsFromEnvironment();

class UdpForwarder {
public:
    explicit UdpForwarder(asio::any_io_executor executor,
                          UdpForwarderOptions options = udpForwarderOptionsFromEnvironment());
    // Datagrams still waiting for a resolution are dropped; running look-ups end on their own.
    ~UdpForwarder();
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;

    // One datagram for `destination` around the frame's `rxpkJson` text, with a fresh token: writes
    // "<now> UDP to <address>:<port> id=<id>", then sends it, trying the host's addresses in turn.
    // Completes once the datagram is sent, in line (gathered, or behind a socket that cannot take
    // more, then once it takes more again) or, for a host whose resolution is under way, queued
    // behind it; a failure is written as "<now> UDP to <address>:<port> failed: <reason>" and never
    // thrown.
    asio::awaitable<void> send(timestamp::Timestamp now, const config::ForwardConf& destination, std::string_view rxpkJson);
    // The same without a coroutine: the datagram is handed over, and the caller awaits `room()`
    // while `held()` before it hands over the next one.
    void submit(timestamp::Timestamp now, const config::ForwardConf& destination, std::string_view rxpkJson);
    // Whether a socket that cannot take more holds the line.
    bool held() const;
    // Completes once the line moves again (at once when it is not held).
    asio::awaitable<void> room();
    // Sends what was gathered (`UdpForwarderOptions::gathered`).
    void sendGathered();

    // Tells the forwarder which list of destinations (`WorkerContext::forwardsGeneration`) the
    // frame at hand uses. A newer list than seen so far drops the sockets and the kept
    // resolutions.
    void follow(std::uint64_t generation);

    // How many look-ups run, and how many datagrams wait for a resolution (all hosts).
    std::size_t runningLookups() const;
    std::size_t awaitingResolution() const;
    // Datagrams in line (gathered, or behind a socket that cannot take more).
    std::size_t inLine() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::worker
