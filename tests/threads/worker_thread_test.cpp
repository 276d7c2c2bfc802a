// The worker thread on a real message bus, with recording "lora" and "web" threads and loopback
// UDP and HTTP peers: start-up, destinations and "reload", and where each frame goes; and on a
// proxy whose "main" the test plays, how the reports wait for the look-up of the feed's channel.
#include "threads/worker_thread.h"

#include "lorawan/lorawan_crypto.h"
#include "support/dns_stub.h"
#include "support/json_recorder.h"
#include "support/net_capture.h"
#include "support/stdout_capture.h"
#include "support/text.h"
#include "support/thread_bus.h"
#include "sx1301/radio_json.h"
#include "worker/udp_forwarder.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::threads;
using namespace tavrin::utils;
using namespace tavrin::worker;

using namespace tp_test;
using namespace testsupport;
using namespace tp_test;

namespace {

Json workerConf(const Json& gateway) {
    return Json{{"gateway_conf", gateway},
                {"lorawan_conf", parseJson(R"({"region":"AS_923_925","otaa":[],"abp":[]})")}};
}

// One UDP destination, 127.0.0.1:port.
Json udpWorkerConf(int port) {
    return workerConf({{"gateway_ID", "0102030405060708"},
                       {"server_address", "127.0.0.1"},
                       {"serv_port_down", port},
                       {"serv_port_up", port}});
}

// A feed handler that records each item and keeps it in progress until `open` is set.
asio::awaitable<Json> holdItem(JsonRecorder* items, const std::atomic<bool>* open, Json item) {
    items->add(std::move(item));
    asio::steady_timer step(co_await asio::this_coro::executor);
    while (!*open) {
        step.expires_after(2ms);
        co_await step.async_wait(asio::use_awaitable);
    }
    co_return Json();
}

// "main" with the configuration, recording "lora" and "web", and the worker thread's own procedure.
// With a feed limit, "web" counts its feed items in flight with that limit and holds each item
// until `webOpen` is set.
struct WorkerBus {
    JsonRecorder lora;
    JsonRecorder web;
    std::atomic<bool> webOpen{false};
    Bus bus;

    explicit WorkerBus(Json conf, std::size_t feedLimit = 0) : bus(std::move(conf)) {
        JsonRecorder* l = &lora;
        JsonRecorder* w = &web;
        const std::atomic<bool>* open = &webOpen;
        bus.addThread("lora", [l](ThreadProxy& p) { p.on("send", [l](Json d) { return record(l, std::move(d)); }); });
        bus.addThread("web", [w, open, feedLimit](ThreadProxy& p) {
            if (feedLimit == 0) {
                p.on("newpkt", [w](Json d) { return record(w, std::move(d)); });
                return;
            }
            p.countInFlight("newpkt", feedLimit);
            p.on("newpkt", [w, open](Json d) { return holdItem(w, open, std::move(d)); });
        });
        bus.mainProxy().createThread("worker", workerMain);
        bus.start();
    }

    ~WorkerBus() { webOpen = true; }

    Outcome ask(const std::string& action, Json data = nullptr) {
        auto f = onThread(bus.mainProxy(), [action, data](ThreadProxy& p) { return p.ask("worker", action, data); });
        EXPECT_TRUE(ready(f));
        return f.get();
    }
    // Waits until the start-up has registered the actions.
    bool started() {
        return eventually([&] { return ask("listForwards").value.is_array(); });
    }
    void newpkt(const Json& recordJson) {
        auto f = onThread(bus.mainProxy(), [recordJson](ThreadProxy& p) { return sent(p.send("worker", "newpkt", recordJson)); });
        ASSERT_TRUE(ready(f));
    }
};

// The worker's name server for the life of the object (read when its UDP sender is made).
struct NameServer {
    explicit NameServer(const std::string& address) { ::setenv(kNameServerVariable, address.c_str(), 1); }
    ~NameServer() { ::unsetenv(kNameServerVariable); }
};

// The "data" member of a PUSH_DATA datagram.
std::string dataOf(const Datagram& d) { return parseJson(d.bytes.substr(12))["rxpk"][0]["data"].get<std::string>(); }

Json frameRecord(const std::vector<uint8_t>& payload, uint8_t modulation = 0x10) {
    lgw_pkt_rx_s r{};
    r.freq_hz = 923400000;
    r.if_chain = 2;
    r.status = 0x10;
    r.count_us = 3512348611u;
    r.modulation = modulation;
    r.bandwidth = 3;
    r.datarate = 2;
    r.coderate = 1;
    r.rssi = -41.5f;
    r.snr = 9.8f;
    r.snr_min = 8.5f;
    r.snr_max = 10.25f;
    r.size = static_cast<uint16_t>(payload.size());
    std::memcpy(r.payload, payload.data(), payload.size());
    return toJson(r);
}

}  // namespace

TEST(WorkerThread, ListsDestinationsAndReloadsThem) {
    WorkerBus b(workerConf({{"gateway_ID", "aa555a0000000000"},
                            {"server_address", "gw.example"},
                            {"serv_port_down", 1700},
                            {"serv_port_up", 1701},
                            {"http_url", "http://127.0.0.1:1/x"},
                            {"http_method", "PUT"}}));
    ASSERT_TRUE(b.started());
    EXPECT_EQ(b.ask("listForwards").value.dump(),
              R"([{"proto":"udp","id":"AA555A0000000000","address":"gw.example","port":1700},)"
              R"({"proto":"udp","id":"AA555A0000000000","address":"gw.example","port":1701},)"
              R"({"proto":"tcp","id":"AA555A0000000000","method":"PUT","url":"http://127.0.0.1:1/x"}])");

    // A bad identifier fails the request and keeps the list.
    Outcome bad = b.ask("reload", workerConf({{"gateway_ID", "AA55"}, {"http_url", "http://other/"}}));
    EXPECT_EQ(bad.errorText(), "Failure response");
    auto response = bad.errorAs<ResponseError>();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->remoteMessage, R"(gateway_conf.gateway_ID "AA55": 16 hexadecimal digits expected)");
    EXPECT_EQ(response->action, "reload");
    EXPECT_EQ(b.ask("listForwards").value.size(), 3u);

    Outcome good = b.ask("reload", workerConf({{"gateway_ID", "0000000000000001"}, {"http_url", "http://other/"}}));
    EXPECT_EQ(good.errorText(), "");
    EXPECT_TRUE(good.value.is_null());
    EXPECT_EQ(b.ask("listForwards").value.dump(),
              R"([{"proto":"tcp","id":"0000000000000001","method":"POST","url":"http://other/"}])");
}

// A worker that could not start says why to every action that needs it, takes no frames, and is
// started by the next "reload" whose configuration it can use: every section is read again then,
// "lorawan_conf" included.
TEST(WorkerThread, FailedStartIsReportedUntilAUsableReloadStartsTheWorker) {
    UdpCapture udp;
    WorkerBus b(workerConf({{"gateway_ID", "not hex at all!!"}}));
    auto remoteMessage = [&](const char* action) {
        auto response = b.ask(action, Json::object()).errorAs<ResponseError>();
        return response ? response->remoteMessage : std::string("(no failure)");
    };
    const std::string down = R"(worker not started: gateway_conf.gateway_ID "not hex at all!!": 16 hexadecimal digits expected)";
    ASSERT_TRUE(eventually([&] { return remoteMessage("listSession") == down; }, 5s)) << remoteMessage("listSession");
    for (const char* action : {"listForwards", "listSession", "sendpkt", "addSession", "deleteSession"})
        EXPECT_EQ(remoteMessage(action), down) << action;
    b.newpkt(frameRecord({0x01}));

    // A reload the worker cannot use either fails with its reason, which the actions then give.
    Outcome refused = b.ask("reload", Json{{"gateway_conf", {{"gateway_ID", "0102030405060708"}}},
                                           {"lorawan_conf", {{"region", "MARS"}}}});
    auto refusal = refused.errorAs<ResponseError>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->remoteMessage, "Unknown region `MARS`");
    EXPECT_EQ(remoteMessage("listSession"), "worker not started: Unknown region `MARS`");

    Json lorawan = parseJson(R"({"region":"AS_923_925","otaa":[],"abp":[{"devAddr":"26011F2E","netId":"000013",
        "appSKey":"000102030405060708090A0B0C0D0E0F","nwkSKey":"0F0E0D0C0B0A09080706050403020100"}]})");
    Json usable{{"gateway_conf",
                 {{"gateway_ID", "0102030405060708"}, {"server_address", "127.0.0.1"},
                  {"serv_port_down", udp.firstPort()}, {"serv_port_up", udp.firstPort()}}},
                {"lorawan_conf", lorawan}};
    Outcome started = b.ask("reload", usable);
    EXPECT_EQ(started.errorText(), "");
    EXPECT_TRUE(started.value.is_null());
    EXPECT_EQ(b.ask("listSession").value.dump(), R"([{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}])");
    EXPECT_EQ(b.ask("listForwards").value.size(), 1u);

    // The frame sent while the worker was down was not taken; frames from now on are.
    b.newpkt(frameRecord({0x02}));
    ASSERT_TRUE(udp.waitFor(1));
    auto reports = b.web.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["payload"], "02");

    // A later reload re-applies the destinations of the running worker as before.
    EXPECT_EQ(b.ask("reload", workerConf({{"gateway_ID", "0102030405060708"}})).errorText(), "");
    EXPECT_EQ(b.ask("listForwards").value.dump(), "[]");
    EXPECT_EQ(b.ask("listSession").value.size(), 1u) << "the running worker keeps its sessions";
}

// Without destinations every frame is still pushed, with the record's members as they came.
TEST(WorkerThread, ReportCarriesTheRecordAsReceived) {
    WorkerBus b(workerConf({{"gateway_ID", "0102030405060708"}}));
    ASSERT_TRUE(b.started());
    b.newpkt(frameRecord({0x01, 0x02, 0x03}));
    auto reports = b.web.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    Json r = reports[0];
    ASSERT_TRUE(r["timestamp"].is_string());
    EXPECT_EQ(r["timestamp"].get<std::string>().size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
    r.erase("timestamp");
    Json expected = frameRecord({0x01, 0x02, 0x03});
    EXPECT_EQ(r.dump(), Json({{"bandwidth", 3},
                              {"datarate", 2},
                              {"coderate", 1},
                              {"freq", 923400000},
                              {"modulation", 16},
                              {"rssi", expected["rssi"]},
                              {"size", 3},
                              {"snr_min", expected["snr_min"]},
                              {"snr", expected["snr"]},
                              {"snr_max", expected["snr_max"]},
                              {"status", 16},
                              {"payload", "010203"},
                              {"content", Json::object()}})
                            .dump());
}

// A frame's HTTP body is the text of its feed item: one report, with the same timestamp and content.
TEST(WorkerThread, HttpBodyIsTheTextOfTheFeedItem) {
    HttpCapture http;
    WorkerBus b(workerConf({{"gateway_ID", "0102030405060708"}, {"http_url", http.url()}}));
    ASSERT_TRUE(b.started());
    b.newpkt(frameRecord({0x01, 0x02, 0x03}));
    b.newpkt(frameRecord({0x04}));
    ASSERT_TRUE(http.waitFor(2));
    const std::vector<Json> items = b.web.waitFor(2);
    ASSERT_EQ(items.size(), 2u);
    std::map<std::string, std::string> bodies;  // by payload: the pool's clients may deliver out of order
    for (const HttpRequestSeen& r : http.requests()) bodies[parseJson(r.body)["payload"].get<std::string>()] = r.body;
    for (const Json& item : items) EXPECT_EQ(bodies[item["payload"].get<std::string>()], item.dump());
}

// A UDP host that cannot be resolved (the name server says it does not exist): each of its
// destinations fails with a line, and the HTTP destination after them and the web feed still get
// every frame.
TEST(WorkerThread, UnresolvableUdpHostIsSkipped) {
    DnsStub dns(DnsStub::Mode::NotFound);
    NameServer nameServer(dns.address());
    HttpCapture http;
    WorkerBus b(workerConf({{"gateway_ID", "0102030405060708"},
                            {"server_address", "gw.nowhere.test"},
                            {"serv_port_down", 1700},
                            {"serv_port_up", 1701},
                            {"http_url", http.url()}}));
    ASSERT_TRUE(b.started());
    StdoutCapture out;
    b.newpkt(frameRecord({0x01, 0x02, 0x03}));
    b.newpkt(frameRecord({0x04, 0x05}));
    ASSERT_TRUE(http.waitFor(2));
    EXPECT_EQ(b.web.waitFor(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return countOf(out.text(), " failed: ") >= 4; })) << out.text();
    std::vector<std::string> failures;
    for (const std::string& line : out.lines()) {
        if (line.find(" failed: ") != std::string::npos) failures.push_back(line.substr(line.find(" UDP to ")));
    }
    std::sort(failures.begin(), failures.end());
    const std::string notKnown = " failed: Name or service not known";
    EXPECT_EQ(failures, (std::vector<std::string>{" UDP to gw.nowhere.test:1700" + notKnown, " UDP to gw.nowhere.test:1700" + notKnown,
                                                  " UDP to gw.nowhere.test:1701" + notKnown, " UDP to gw.nowhere.test:1701" + notKnown}));
}

// A frame that has no datagram form (unknown modulation) skips its UDP destinations with one line
// each naming the reason, and still goes over HTTP and to the web feed. The next frame's datagrams
// carry the gateway's identifier.
TEST(WorkerThread, UnencodableFrameSkipsOnlyItsUdpDestinations) {
    UdpCapture udp(2);
    HttpCapture http;
    WorkerBus b(workerConf({{"gateway_ID", "0102030405060708"},
                            {"server_address", "127.0.0.1"},
                            {"serv_port_down", udp.firstPort()},
                            {"serv_port_up", udp.lastPort()},
                            {"http_url", http.url()}}));
    ASSERT_TRUE(b.started());
    StdoutCapture out;
    b.newpkt(frameRecord({0x01}, 0x30));
    b.newpkt(frameRecord({0x02}));
    ASSERT_TRUE(udp.waitFor(2));
    ASSERT_TRUE(http.waitFor(2));
    auto reports = b.web.waitFor(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["payload"], "01");
    EXPECT_EQ(reports[1]["payload"], "02");
    EXPECT_NE(http.requests()[0].body.find("\"payload\":\"01\""), std::string::npos);
    // Frames are forwarded in order: the first datagrams are the second frame's, one per port.
    const auto datagrams = udp.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    for (const Datagram& d : datagrams) {
        EXPECT_EQ(dataOf(d), "Ag==");  // 02
        EXPECT_EQ(d.bytes.substr(4, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    }
    std::vector<std::string> failures;
    for (const std::string& line : out.lines()) {
        if (line.find(" failed: ") != std::string::npos) failures.push_back(line.substr(line.find(" UDP to ")));
    }
    EXPECT_EQ(failures, (std::vector<std::string>{
                            " UDP to 127.0.0.1:" + std::to_string(udp.firstPort()) + " failed: Unknown modulation 48",
                            " UDP to 127.0.0.1:" + std::to_string(udp.lastPort()) + " failed: Unknown modulation 48"}));
}

// A record the reader rejects is neither forwarded nor pushed: what the next frame gives is all
// there is.
TEST(WorkerThread, RejectedRecordGoesNowhere) {
    UdpCapture udp;
    WorkerBus b(udpWorkerConf(udp.firstPort()));
    ASSERT_TRUE(b.started());
    Json broken = frameRecord({0x01});
    broken.erase("rssi");
    b.newpkt(broken);
    b.newpkt(frameRecord({0x02}));
    ASSERT_TRUE(udp.waitFor(1));
    auto reports = b.web.waitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["payload"], "02");
    EXPECT_EQ(udp.count(), 1u);
    EXPECT_EQ(dataOf(udp.datagrams()[0]), "Ag==");
}

// A join request is forwarded at once, before its join accepts go to "lora" (about 5 s later);
// frames after a "reload" go to the new destination.
TEST(WorkerThread, JoinRequestIsForwardedAtOnceAndAReloadRedirectsLaterFrames) {
    UdpCapture before;
    UdpCapture after;
    Json lorawan = parseJson(R"({"region":"AS_923_925","abp":[],"otaa":[{"appEui":"70B3D57ED0000001",
        "devEui":"0004A30B001C0530","appKey":"2B7E151628AED2A6ABF7158809CF4F3C","netId":"000013","devAddr":"26011BDA"}]})");
    auto gateway = [](int port) {
        return Json{{"gateway_ID", "0102030405060708"},
                    {"server_address", "127.0.0.1"},
                    {"serv_port_down", port},
                    {"serv_port_up", port}};
    };
    WorkerBus b(Json{{"gateway_conf", gateway(before.firstPort())}, {"lorawan_conf", lorawan}});
    ASSERT_TRUE(b.started());

    Bytes join{0x00};
    for (uint8_t x : parseHexByteArray<8>("70B3D57ED0000001")) join.push_back(x);
    for (uint8_t x : parseHexByteArray<8>("0004A30B001C0530")) join.push_back(x);
    join.push_back(0x34);
    join.push_back(0x12);
    Mic mic = cmac(parseHexByteArray<16>("2B7E151628AED2A6ABF7158809CF4F3C"), join);
    join.insert(join.end(), mic.begin(), mic.end());
    b.newpkt(frameRecord(join));
    ASSERT_TRUE(before.waitFor(1, 3s));

    Json reloaded{{"gateway_conf", gateway(after.firstPort())}, {"lorawan_conf", lorawan}};
    ASSERT_EQ(b.ask("reload", reloaded).errorText(), "");
    b.newpkt(frameRecord({0x09}));
    ASSERT_TRUE(after.waitFor(1));

    ASSERT_EQ(b.lora.waitFor(2, 15s).size(), 2u);
    // The join accepts went to "lora" only: the next datagram is the next frame's.
    b.newpkt(frameRecord({0x0A}));
    ASSERT_TRUE(after.waitFor(2));
    EXPECT_EQ(after.count(), 2u);
    EXPECT_EQ(dataOf(after.datagrams()[1]), "Cg==");  // 0A
    EXPECT_EQ(before.count(), 1u);
    EXPECT_NE(before.datagrams()[0].bytes.find("\"size\":23"), std::string::npos);
}

// The web thread behind with the feed (at its limit of items in flight): every frame is forwarded
// all the same, its feed item is dropped, and the drops are counted in one line; once the web
// thread has room again, items reach it again.
TEST(WorkerThread, FeedItemsAreDroppedWhileTheWebThreadIsBehindAndForwardingGoesOn) {
    UdpCapture udp;
    WorkerBus b(udpWorkerConf(udp.firstPort()), 2);
    ASSERT_TRUE(b.started());
    StdoutCapture out;
    for (uint8_t n = 0; n < 6; ++n) b.newpkt(frameRecord({n}));
    ASSERT_TRUE(udp.waitFor(6));
    std::vector<std::string> forwarded;
    for (const Datagram& d : udp.datagrams()) forwarded.push_back(dataOf(d));
    EXPECT_EQ(forwarded, (std::vector<std::string>{"AA==", "AQ==", "Ag==", "Aw==", "BA==", "BQ=="}));
    auto dropLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : out.peek())
            if (line.find(" dropped: ") != std::string::npos) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(eventually([&] { return !dropLines().empty(); }, 10s)) << out.text();
    EXPECT_EQ(dropLines(), std::vector<std::string>{"4 feed items dropped: web busy"});
    const std::vector<Json> items = b.web.snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["payload"], "00");
    EXPECT_EQ(items[1]["payload"], "01");

    b.webOpen = true;
    ASSERT_TRUE(eventually([&] { return b.bus.thread("web").sysChannel()->inFlight() == 0; }));
    b.newpkt(frameRecord({0x07}));
    ASSERT_EQ(b.web.waitFor(3).size(), 3u);
    EXPECT_EQ(b.web.snapshot()[2]["payload"], "07");
    EXPECT_EQ(dropLines().size(), 1u);
}

// The frames that come one after the other are written, sent and pushed together, yet each
// frame's lines are out before its datagram leaves and before its feed item reaches the web thread.
TEST(WorkerThread, AFramesLinesAreOutBeforeItsDatagramAndItsFeedItem) {
    UdpCapture udp;
    WorkerBus b(udpWorkerConf(udp.firstPort()));
    ASSERT_TRUE(b.started());
    StdoutCapture out;
    constexpr std::size_t kFrames = 200;
    std::thread sender([&] {
        for (std::size_t n = 0; n < kFrames; ++n) b.newpkt(frameRecord({static_cast<uint8_t>(n)}));
    });
    // What has arrived is read before the lines: the lines never lag behind it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t datagrams = 0;
    std::size_t items = 0;
    while ((datagrams < kFrames || items < kFrames) && std::chrono::steady_clock::now() < deadline) {
        datagrams = udp.count();
        items = b.web.snapshot().size();
        const std::string text = out.text();
        ASSERT_GE(countOf(text, " UDP to "), datagrams);
        ASSERT_GE(countOf(text, " recv "), items);
    }
    sender.join();
    EXPECT_EQ(datagrams, kFrames);
    EXPECT_EQ(items, kFrames);
}

namespace {

// The next message the worker's proxy wrote into `channel`, once it has written one.
std::optional<ThreadMessage> nextWrittenTo(LoneProxy& t, ThreadChannel& channel) {
    if (!t.runUntil([&] { return channel.size() > 0; })) return std::nullopt;
    return channel.tryRead();
}

// The payloads of the feed items in the channel, in the order they were pushed.
std::vector<std::string> feedPayloads(ThreadChannel& web) {
    std::vector<std::string> payloads;
    for (const ThreadMessage& m : drain(web)) payloads.push_back(m.json["payload"].get<std::string>());
    return payloads;
}

}  // namespace

// The feed's channel is looked up once, by the first frame whose report waits for it, and the
// frames that come meanwhile wait for that look-up. When the web thread cannot be found, every
// frame that waited fails with the look-up's error and their reports are dropped; the next frame
// looks it up anew. Once it is found, the reports that waited reach the feed in the frames'
// order, and later ones follow them. The worker runs on a proxy whose "main" the test plays.
TEST(WorkerThread, ReportsWaitForTheLookUpOfTheFeedAndGoWithAFailedOne) {
    LoneProxy t;
    auto mainChannel = newThreadChannel(0);
    auto webChannel = newThreadChannel(0);
    t.proxy->countInFlight("newpkt", 0);
    WorkerThread worker(*t.proxy);
    t.startLoop();
    spawnDetached(t.proxy->io(), workerMainAsync(worker));
    // The start-up looks "main" up and asks it for the configuration.
    auto lookUp = nextWrittenTo(t, *t.mainSys);
    ASSERT_TRUE(lookUp);
    ASSERT_EQ(lookUp->json, "main");
    t.sys->write(newSysMessage(SysMessageKind::GET_NAME_REP, mainChannel.get(), "main", lookUp->callbackId));
    auto confRequest = nextWrittenTo(t, *mainChannel);
    ASSERT_TRUE(confRequest);
    t.msg->write(ThreadMessage{ThreadMessageKind::REPLY_SUCCESS, "conf", workerConf({{"gateway_ID", "0102030405060708"}}),
                               mainChannel.get(), confRequest->callbackId});
    ASSERT_TRUE(t.runUntil([&] { return worker.context != nullptr; }));

    auto frames = [&](int first, int last) {
        for (int n = first; n <= last; ++n) {
            t.msg->write(ThreadMessage{ThreadMessageKind::EMIT, "newpkt", frameRecord({static_cast<uint8_t>(n)}), nullptr, 0});
        }
    };
    // Frames 1 to 3 wait for one look-up of "web"; the answer: no such thread.
    StderrCapture err;
    frames(1, 3);
    ASSERT_TRUE(t.runUntil([&] { return t.msg->size() == 0 && t.mainSys->size() > 0; }));
    t.proxy->io().poll();
    std::vector<ThreadMessage> lookUps = drain(*t.mainSys);
    ASSERT_EQ(lookUps.size(), 1u);
    EXPECT_EQ(lookUps[0].json, "web");
    EXPECT_EQ(t.msg->inFlight(), 3u);
    t.sys->write(newSysMessage(SysMessageKind::GET_NAME_REP, lookUps[0].channel, "web", lookUps[0].callbackId));
    ASSERT_TRUE(t.runUntil([&] { return t.msg->inFlight() == 0; }));
    EXPECT_EQ(countOf(err.text(), "unhandled error: Cannot find web\n"), 3u) << err.text();

    // Frames 4 to 6 wait for a new look-up, which finds it; frame 7 comes after.
    frames(4, 6);
    ASSERT_TRUE(t.runUntil([&] { return t.msg->size() == 0 && t.mainSys->size() > 0; }));
    t.proxy->io().poll();
    lookUps = drain(*t.mainSys);
    ASSERT_EQ(lookUps.size(), 1u);
    EXPECT_EQ(webChannel->size(), 0u);
    t.sys->write(newSysMessage(SysMessageKind::GET_NAME_REP, webChannel.get(), "web", lookUps[0].callbackId));
    ASSERT_TRUE(t.runUntil([&] { return webChannel->size() >= 3; }));
    frames(7, 7);
    ASSERT_TRUE(t.runUntil([&] { return webChannel->size() >= 4 && t.msg->inFlight() == 0; }));
    EXPECT_EQ(feedPayloads(*webChannel), (std::vector<std::string>{"04", "05", "06", "07"}));
    EXPECT_EQ(t.mainSys->size(), 0u);
    EXPECT_EQ(countOf(err.text(), "unhandled error"), 3u) << err.text();
}
