// A received frame's way through the worker: classified and processed, then sent to every
// forwarding destination (UDP packet-forwarder datagrams, one after the other, none waiting for a
// host name's resolution; HTTP requests through a pool of 3 clients, not awaited) and its report
// handed to the console's feed, unless the feed is behind: the report is then dropped and counted,
// and forwarding never waits for the console. A UDP destination that cannot be resolved or sent
// to, and a frame that has no datagram form, are logged and skipped: the frame still reaches the
// later destinations and the feed.
//
// The frames that come in one after the other make one burst: what they write (their lines, their
// datagrams, their reports) is gathered and goes out once no further frame waits (see
// `utils::BurstFlush`), lines first, then datagrams, then reports, so that a frame's line is
// written before its datagram is sent and its datagram before its report is handed to the feed.
#pragma once

#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "utils/burst_flush.h"
#include "utils/json.h"
#include "utils/log.h"
#include "worker/http_client_pool.h"
#include "worker/rx_packet.h"
#include "worker/udp_forwarder.h"
#include "worker/worker_context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::worker {

// The console's feed, as the thread that runs the worker reaches it.
struct ReportFeed {
    // Whether the way to the console is known yet; until it is, the reports wait, in order.
    std::function<bool()> known;
    // Whether the console has its limit of reports in flight (asked once the way is known); each
    // report handed over counts until the console is done with it.
    std::function<bool()> atLimit;
    // Counts a report dropped because the console was at its limit.
    std::function<void()> drop;
    // Hands one report over.
    std::function<void(utils::Json report)> push;
};

// Counts an HTTP forward dropped because its destination already has the pool's bound of requests
// waiting. `what` names the destination and the bound, and follows the count in the report line:
// "HTTP forwards dropped: POST to <url> has 256 requests waiting".
using QueueFullDrop = std::function<void(const std::string& what)>;

// The report of one frame: "timestamp" (zulu form of `now`), the record's radio members as the
// message carried them, "payload" (uppercase hex of the classified payload) and "content". The
// HTTP destinations get its text, the feed the report itself.
utils::Json packetReport(timestamp::Timestamp now, const utils::Json& record, const RxPacket& packet,
                         utils::Json&& content);

// The destinations as the console lists them ("listForwards"): {"proto":"udp","id","address",
// "port"} or {"proto":"tcp","id","method","url"}, in the context's order.
utils::Json workerListForwardsHandler(const WorkerContext& context);

// The worker's forwarding: the HTTP client pool, the UDP sender (made by the first frame that has a
// UDP destination) and what the burst gathered. Lives on the worker thread, whose event loop is
// `executor`; drop it before that loop.
class Forwarding {
public:
    // The burst's output is put off while `moreWork` says that more frames wait. A forward that
    // finds its destination's waiting list full is counted with `queueFull`, not logged by itself.
    Forwarding(asio::any_io_executor executor, std::function<bool()> moreWork, ReportFeed feed,
               QueueFullDrop queueFull);
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    // Everything of a "newpkt" message (the LoRa thread's record) that does not wait: classifies,
    // processes and forwards the frame (its lines, datagrams and HTTP requests) and gathers its
    // report, unless the feed is at its limit. Nothing here waits, so no "reload" can change the
    // destinations while the frame goes to them. Empties `data`.
    void handleFrame(const WorkerContextRef& context, utils::Json& data);

    // Whether a socket that cannot take more holds the datagrams' line: the frame at hand then
    // holds the worker up until `room()` completes, as a busy worker does.
    bool held() const;
    // Completes once the datagrams' line moves again (at once when it is not held).
    asio::awaitable<void> room();

    // The way to the console has become known: the reports that waited for it go out.
    void feedKnown();
    // The way to the console could not be found: the reports that waited for it are dropped.
    void dropWaitingReports();

private:
    // The UDP sender, made on first use, following the frame's list of destinations.
    UdpForwarder& udpForwarder(std::uint64_t generation);
    void startHttpForward(timestamp::Timestamp now, const config::ForwardConf& destination, const std::string& body);
    void gatherReport(utils::Json report);
    // Writes, sends and pushes what the burst gathered.
    void flush();

    asio::any_io_executor executor_;
    ReportFeed feed_;
    QueueFullDrop queueFull_;
    HttpClientPool pool_;
    std::unique_ptr<UdpForwarder> udp_;
    utils::LogGathering lines_;         // the frames' lines
    std::vector<utils::Json> reports_;  // the frames' reports, in the frames' order, for the feed
    utils::BurstFlush output_;          // writes `lines_`, sends the datagrams, pushes `reports_`
};

}  // namespace tavrin::worker
