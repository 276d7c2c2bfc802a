/*
 * Forwards datagrams over UDP to named or numeric hosts, resolving names on detached threads and
 * sending in batches with sendmmsg on non-blocking sockets. submit logs a line and finds or makes
 * the host's entry. It then either puts the datagram straight into the shared line or parks it in
 * the host's waiting queue until a look-up result or its time limit reaches resolved, which
 * releases the parked datagrams in order. When a socket would block, held stops all sending, and
 * senders awaiting room wait until that socket can write. Only LookupGate is shared with the
 * look-up threads, under its mutex and counter.
 */
#include "worker/udp_forwarder.h"

#include "lorawan/lorawan_utils.h"
#include "utils/asio.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/promise.h"
#include "worker/udp_packet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

using tavrin::config::ForwardConf;
using tavrin::lorawan::Bytes;
using tavrin::timestamp::Timestamp;
using tavrin::timestamp::appendText;
using tavrin::utils::Promise;
using tavrin::utils::appendUpperHex;
using tavrin::utils::writeLogLine;

namespace tavrin::worker {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// "a.b.c.d" or "a.b.c.d:port" as a socket address, or nothing.
std::optional<sockaddr_in> parseNameServer(const std::string& text) {
    std::string host = text;
    long port = 53;
    if (auto colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string portText = text.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        port = std::strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535) return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton with AF_INET takes only a dotted IPv4 address, so a host name here gives nothing.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

struct LookupResult {
    std::vector<asio::ip::address_v4> addresses;
    std::string failure;  // empty on success
};

// The system's resolution of `name` to IPv4 addresses, on the calling thread (it blocks).
LookupResult lookUp(const std::string& name, const std::optional<sockaddr_in>& nameServer) {
    if (nameServer) {
        // The resolver state is the calling thread's own: this changes nothing elsewhere.
        ::res_init();
        // Only this one server is asked for the look-ups made on this thread.
        _res.nscount = 1;
        _res.nsaddr_list[0] = *nameServer;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    LookupResult result;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM leaves the reason in errno; every other code has its own text from
        // gai_strerror.
        result.failure = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
        return result;
    }
    // Repeated addresses are dropped while the resolver's order is kept, and that order is the
    // order sendLine tries them in.
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
        bool seen = false;
        for (const auto& a : result.addresses) seen = seen || a == address;
        if (!seen) result.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    // A successful call with no IPv4 entry becomes a failure, so the host keeps a reason to write.
    if (result.addresses.empty()) result.failure = "no IPv4 address";
    return result;
}

}  // namespace

void appendUdpLinePrefix(std::string& line, Timestamp now, std::string_view host, uint16_t port) {
    appendText(line, now);
    line += " UDP to ";
    line += host;
    line += ':';
    line += std::to_string(port);
}

void writeUdpFailure(Timestamp now, std::string_view host, uint16_t port, std::string_view reason) {
    std::string line;
    line.reserve(64 + host.size() + reason.size());
    appendUdpLinePrefix(line, now, host, port);
    line += " failed: ";
    line += reason;
    writeLogLine(line);
}

struct UdpForwarder::Impl : std::enable_shared_from_this<UdpForwarder::Impl> {
    // What the look-up threads share with the forwarder: while `open`, a finished look-up hands
    // its result to the forwarder's event loop; the forwarder closes it when it goes.
    struct LookupGate {
        std::mutex mutex;
        bool open = true;
        // Counts look-up threads started and not yet finished; it is checked against
        // maxRunningLookups before each start.
        std::atomic<std::size_t> running{0};
    };

    using Addresses = std::shared_ptr<const std::vector<asio::ip::address_v4>>;

    // A datagram parked in its host's waiting queue until the host is ready.
    struct Waiting {
        Timestamp now;
        uint16_t port = 0;
        Bytes datagram;
    };

    // A datagram in line for its socket, with the host's addresses as they were when it joined.
    struct Outgoing {
        std::string name;
        uint16_t port = 0;
        Timestamp now;
        std::shared_ptr<udp::socket> socket;
        Addresses addresses;
        std::size_t address = 0;  // the one to try next
        Bytes datagram;
    };

    // One destination host (a numeric address or a name) and its socket.
    struct Host {
        bool numeric = false;
        // Shared and immutable, so an Outgoing keeps the vector it joined with after a new
        // resolution replaces the host's pointer.
        Addresses addresses = std::make_shared<const std::vector<asio::ip::address_v4>>();
        std::string failure;       // the kept resolution failed with this reason
        Clock::time_point keptUntil;  // the resolution (addresses or failure) is used until then
        bool resolving = false;
        // Id of the host's current look-up; a result or timer firing with another id is stale.
        uint64_t lookupId = 0;
        std::shared_ptr<asio::steady_timer> lookupTimer;
        std::deque<Waiting> waiting;  // datagrams waiting for the resolution, in order
        std::shared_ptr<udp::socket> socket;
    };

    asio::any_io_executor executor;
    UdpForwarderOptions options;
    std::optional<sockaddr_in> nameServer;
    std::shared_ptr<LookupGate> gate = std::make_shared<LookupGate>();
    std::unordered_map<std::string, Host> hosts;
    // The largest generation passed to follow; only a larger one makes the forwarder forget its
    // hosts.
    uint64_t generation = 0;
    uint64_t lastLookupId = 0;
    // The total of all hosts' waiting queues.
    std::size_t awaiting = 0;
    std::deque<Outgoing> line;
    bool held = false;                        // the first datagram's socket cannot take more for now
    std::vector<Promise<bool>> roomWaiters;   // senders waiting for the line to move again

    // A new entry whose name parses as an IPv4 address becomes numeric with that one address and
    // is never resolved. A named entry starts with an epoch keptUntil, so it is not ready and the
    // first submit starts a look-up.
    Host& hostFor(const std::string& name) {
        auto [it, added] = hosts.try_emplace(name);
        if (added) {
            error_code ec;
            asio::ip::address_v4 address = asio::ip::make_address_v4(name, ec);
            if (!ec) {
                it->second.numeric = true;
                it->second.addresses = std::make_shared<const std::vector<asio::ip::address_v4>>(1, address);
            }
        }
        return it->second;
    }

    Host* findHost(const std::string& name) {
        auto it = hosts.find(name);
        return it == hosts.end() ? nullptr : &it->second;
    }

    // A kept failure also counts as ready; enqueue then fails each datagram with the kept reason
    // until keptUntil passes.
    bool ready(const Host& host) const { return host.numeric || (!host.resolving && Clock::now() < host.keptUntil); }

    // Puts one datagram in line for the host's socket (made when it has none), or writes why it
    // cannot go.
    void enqueue(const std::string& name, uint16_t port, Timestamp now, Bytes datagram) {
        Host* host = findHost(name);
        if (host == nullptr) return;  // cannot happen: a host is dropped only when idle
        if (!host->failure.empty()) {
            writeUdpFailure(now, name, port, host->failure);
            return;
        }
        if (host->addresses->empty()) {
            writeUdpFailure(now, name, port, error_code(asio::error::host_not_found).message());
            return;
        }
        // The socket is made on first use and shared with the Outgoing entries, so resetting the
        // host's socket leaves queued datagrams on their old one.
        if (!host->socket) {
            auto fresh = std::make_shared<udp::socket>(executor);
            error_code ec;
            fresh->open(udp::v4(), ec);
            if (!ec) fresh->non_blocking(true, ec);
            if (ec) {
                writeUdpFailure(now, name, port, ec.message());
                return;
            }
            host->socket = std::move(fresh);
        }
        // The datagram starts at address index 0 of the addresses held when it joined.
        line.push_back(Outgoing{name, port, now, host->socket, host->addresses, 0, std::move(datagram)});
    }

    // Sends now, or has the owner send soon, what came into the line (which held `before`).
    void lineGrew(std::size_t before) {
        // While held, nothing is sent here because the hold callback's sendLine takes what joined.
        // With gathered set, only the step from an empty line tells the owner, who is to call
        // sendGathered; later datagrams go in that same call.
        if (line.size() == before || held) return;
        if (!options.gathered) {
            sendLine();
        } else if (before == 0) {
            options.gathered();
        }
    }

    // Sends the line, oldest first, each call taking the datagrams that share the first one's
    // socket; a datagram whose address refuses it tries the host's next address, and after the
    // last one it fails with a line (its host's socket is then made anew for the next datagram).
    // Stops where a socket cannot take more, until it can.
    void sendLine() {
        while (!line.empty() && !held) {
            std::array<mmsghdr, kDatagramsPerCall> messages{};
            std::array<iovec, kDatagramsPerCall> parts{};
            std::array<sockaddr_in, kDatagramsPerCall> targets{};
            const std::shared_ptr<udp::socket> socket = line.front().socket;
            std::size_t count = 0;
            // A batch is the run of consecutive entries on the first one's socket, up to
            // kDatagramsPerCall. With sockets A, A, B, A in line, the first call sends two
            // datagrams and the next starts at B.
            for (; count < line.size() && count < kDatagramsPerCall && line[count].socket == socket; ++count) {
                const Outgoing& o = line[count];
                sockaddr_in& target = targets[count];
                target.sin_family = AF_INET;
                target.sin_port = htons(o.port);
                target.sin_addr.s_addr = htonl((*o.addresses)[o.address].to_uint());
                parts[count].iov_base = const_cast<uint8_t*>(o.datagram.data());
                parts[count].iov_len = o.datagram.size();
                messages[count].msg_hdr.msg_name = &target;
                messages[count].msg_hdr.msg_namelen = sizeof target;
                messages[count].msg_hdr.msg_iov = &parts[count];
                messages[count].msg_hdr.msg_iovlen = 1;
            }
            // sendmmsg returns how many messages went out. On a partial send those are erased and
            // the loop sends the rest from the new front.
            const int sent = ::sendmmsg(socket->native_handle(), messages.data(), static_cast<unsigned>(count), 0);
            if (sent > 0) {
                line.erase(line.begin(), line.begin() + sent);
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                hold(socket);
                return;
            }
            // With no message sent, the error belongs to the first datagram. The loop tries its
            // next address by resending the batch, and after the last address it writes the
            // failure and drops it.
            Outgoing& failed = line.front();
            if (++failed.address < failed.addresses->size()) continue;
            writeUdpFailure(failed.now, failed.name, failed.port, error_code(error, boost::system::system_category()).message());
            // The socket is reset only if the host still uses this one, so a newer socket is left
            // alone.
            if (Host* host = findHost(failed.name); host != nullptr && host->socket == socket) host->socket.reset();
            line.pop_front();
        }
    }

    // The line waits until `socket` can take more, then goes on; senders wait meanwhile.
    void hold(const std::shared_ptr<udp::socket>& socket) {
        held = true;
        // The callback also runs on an error, such as the socket closing, and still releases the
        // hold. Waiters are taken out before sendLine and woken after it, even if it held again,
        // because send checks held again in its loop.
        socket->async_wait(udp::socket::wait_write, [weakSelf = weak_from_this(), socket](const error_code&) {
            auto self = weakSelf.lock();
            if (!self) return;
            self->held = false;
            std::vector<Promise<bool>> waiters = std::move(self->roomWaiters);
            self->roomWaiters.clear();
            self->sendLine();
            for (Promise<bool>& waiter : waiters) waiter.setValue(true);
        });
    }

    // Puts the datagrams that waited for the host's resolution in line (or fails them with the
    // resolution's reason), oldest first.
    void releaseWaiting(const std::string& name, Host& host) {
        // Each released datagram leaves the awaiting count, and lineGrew runs once for the whole
        // group.
        const std::size_t before = line.size();
        while (!host.waiting.empty()) {
            Waiting w = std::move(host.waiting.front());
            host.waiting.pop_front();
            --awaiting;
            enqueue(name, w.port, w.now, std::move(w.datagram));
        }
        lineGrew(before);
    }

    void resolved(const std::string& name, uint64_t lookupId, LookupResult result) {
        Host* host = findHost(name);
        if (host == nullptr || host->numeric) return;
        if (!host->resolving || host->lookupId != lookupId) {
            // A look-up that ran past its time limit: its addresses are still good news.
            if (!host->resolving && result.failure.empty()) {
                host->addresses = std::make_shared<const std::vector<asio::ip::address_v4>>(std::move(result.addresses));
                host->failure.clear();
                host->keptUntil = Clock::now() + options.resolutionKeptFor;
            }
            return;
        }
        host->resolving = false;
        // Cancelling makes the timer's callback see an error and return without reporting a
        // time-out.
        if (host->lookupTimer) host->lookupTimer->cancel();
        host->lookupTimer.reset();
        // Failures are kept as long as successes, so a failing name is not looked up again for
        // each datagram.
        host->keptUntil = Clock::now() + options.resolutionKeptFor;
        if (result.failure.empty()) {
            host->addresses = std::make_shared<const std::vector<asio::ip::address_v4>>(std::move(result.addresses));
            host->failure.clear();
        } else {
            host->addresses = std::make_shared<const std::vector<asio::ip::address_v4>>();
            host->failure = std::move(result.failure);
        }
        releaseWaiting(name, *host);
    }

    void startLookup(const std::string& name, Host& host) {
        // Ids come from one counter for all hosts, so no two look-ups share an id.
        const uint64_t lookupId = ++lastLookupId;
        host.resolving = true;
        host.lookupId = lookupId;
        std::string refusal;
        if (gate->running.load() >= options.maxRunningLookups) {
            refusal = "too many name resolutions running (at most " + std::to_string(options.maxRunningLookups) + ")";
        } else {
            ++gate->running;
            try {
                std::thread([gate = gate, executor = executor, weakSelf = weak_from_this(), name, lookupId,
                             nameServer = nameServer]() mutable {
                    LookupResult result = lookUp(name, nameServer);
                    // The lock is taken before open is checked, so once the destructor has closed
                    // the gate under this mutex no thread posts to the executor.
                    std::lock_guard lock(gate->mutex);
                    --gate->running;
                    if (!gate->open) return;
                    // The posted task holds only a weak reference and does nothing if the
                    // forwarder's state is gone.
                    asio::post(executor, [weakSelf, name = std::move(name), lookupId, result = std::move(result)]() mutable {
                        if (auto self = weakSelf.lock()) self->resolved(name, lookupId, std::move(result));
                    });
                }).detach();
            } catch (const std::system_error& e) {
                // The thread never started, so its count is taken back.
                --gate->running;
                refusal = std::string("cannot start a name resolution: ") + e.what();
            }
        }
        if (!refusal.empty()) {
            // Answered at once, as a failed resolution (not kept: the next datagram tries again).
            host.resolving = false;
            host.failure = refusal;
            host.keptUntil = Clock::now();
            // The parked datagrams are failed with the refusal as their reason.
            releaseWaiting(name, host);
            return;
        }
        // If the time limit passes first, resolved runs with a failure under the current id and
        // ends the look-up. The thread's later result no longer matches, though its addresses are
        // still kept if it succeeds.
        host.lookupTimer = std::make_shared<asio::steady_timer>(executor, options.resolveTimeLimit);
        host.lookupTimer->async_wait([weakSelf = weak_from_this(), name, lookupId](const error_code& ec) {
            if (ec) return;
            auto self = weakSelf.lock();
            if (!self) return;
            const auto limit = std::to_string(self->options.resolveTimeLimit.count());
            self->resolved(name, lookupId, LookupResult{{}, "name resolution took longer than " + limit + " ms"});
        });
    }

    void submit(Timestamp now, const ForwardConf& destination, Bytes datagram) {
        // The line, built piece by piece in one buffer.
        std::string text;
        text.reserve(64 + destination.address.size());
        appendUdpLinePrefix(text, now, destination.address, destination.port);
        text += " id=";
        appendUpperHex(text, destination.id);
        writeLogLine(text);
        const std::string& name = destination.address;
        Host& host = hostFor(name);
        // The direct path is taken only when no datagram waits for this host, so datagrams to one
        // host keep their order.
        if (ready(host) && host.waiting.empty()) {
            const std::size_t before = line.size();
            enqueue(name, destination.port, now, std::move(datagram));
            lineGrew(before);
            return;
        }
        // The limit holds per host; a datagram over it is failed with a line and not queued.
        if (host.waiting.size() >= options.maxAwaitingResolution) {
            writeUdpFailure(now, name, destination.port,
                        std::to_string(host.waiting.size()) + " datagrams already wait for the resolution of " + name);
            return;
        }
        host.waiting.push_back({now, destination.port, std::move(datagram)});
        ++awaiting;
        // A host that is already ready has its waiting datagrams released at once, this one last.
        // Otherwise a look-up is started unless one is running.
        if (ready(host)) {
            releaseWaiting(name, host);
        } else if (!host.resolving) {
            startLookup(name, host);
        }
    }

    // Idle hosts are dropped. Busy ones lose their socket, and named ones also lose their kept
    // resolution, so they resolve again once their current work ends.
    void forget() {
        for (auto it = hosts.begin(); it != hosts.end();) {
            Host& host = it->second;
            host.socket.reset();  // datagrams in line keep theirs
            if (host.resolving || !host.waiting.empty()) {
                if (!host.numeric) host.keptUntil = {};
                ++it;
            } else {
                it = hosts.erase(it);
            }
        }
    }
};

// An unset, empty or malformed variable leaves the option empty, so the system's resolver settings
// apply; a malformed value is also logged.
UdpForwarderOptions udpForwarderOptionsFromEnvironment() {
    UdpForwarderOptions options;
    if (const char* value = std::getenv(kNameServerVariable); value != nullptr && *value != '\0') {
        if (parseNameServer(value)) {
            options.nameServer = value;
        } else {
            writeLogLine(std::string("ERROR: ") + kNameServerVariable + " ignored: " + value +
                         " is not an IPv4 address with an optional port");
        }
    }
    return options;
}

UdpForwarder::UdpForwarder(asio::any_io_executor executor, UdpForwarderOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    // An empty option, or one that does not parse, means the system's name servers are used.
    impl_->nameServer = options.nameServer.empty() ? std::nullopt : parseNameServer(options.nameServer);
    impl_->options = std::move(options);
}

// The gate is closed first so look-up threads still running post nothing to the executor. Timers
// are then cancelled and sockets released; datagrams in line keep their own sockets.
UdpForwarder::~UdpForwarder() {
    {
        std::lock_guard lock(impl_->gate->mutex);
        impl_->gate->open = false;
    }
    for (auto& [name, host] : impl_->hosts) {
        if (host.lookupTimer) host.lookupTimer->cancel();
        host.socket.reset();
    }
}

// The loop waits while the line is held, whatever socket holds it, not only for this datagram.
asio::awaitable<void> UdpForwarder::send(Timestamp now, const ForwardConf& destination, std::string_view rxpkJson) {
    submit(now, destination, rxpkJson);
    while (held()) co_await room();
}

void UdpForwarder::submit(Timestamp now, const ForwardConf& destination, std::string_view rxpkJson) {
    impl_->submit(now, destination, udpDatagram(destination.id, rxpkJson, nextUdpToken()));
}

bool UdpForwarder::held() const { return impl_->held; }

// Completes at once when nothing is held; otherwise it completes when the hold callback sets this
// waiter's promise.
asio::awaitable<void> UdpForwarder::room() {
    if (!impl_->held) co_return;
    Promise<bool> moved;
    impl_->roomWaiters.push_back(moved);
    co_await moved.wait();
}

// For owners that set gathered: sends everything in line after being told the line stopped being
// empty.
void UdpForwarder::sendGathered() { impl_->sendLine(); }

// An equal or older generation changes nothing.
void UdpForwarder::follow(std::uint64_t generation) {
    if (generation <= impl_->generation) return;
    impl_->generation = generation;
    impl_->forget();
}

std::size_t UdpForwarder::runningLookups() const { return impl_->gate->running.load(); }
std::size_t UdpForwarder::awaitingResolution() const { return impl_->awaiting; }
std::size_t UdpForwarder::inLine() const { return impl_->line.size(); }

}  // namespace tavrin::worker
