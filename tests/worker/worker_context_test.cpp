/*
 * Exercises the worker context: reload reads gateway_conf into the forward list and writes one log
 * line per destination, refusing bad ports or gateway IDs before changing anything, and
 * newWorkerContext builds the context from lorawan_conf plus environment overrides for the
 * duplicate filter. Most tests start from a ContextFixture and capture standard output around the
 * call under test, so the printed lines can be compared exactly. The last tests hand packets to a
 * LoRa thread on a test bus, or to a replaced transmit callback, and check how refusals and
 * delivery errors surface from queueTransmission and send.
 */
#include "worker/worker_context.h"

#include "config/gateway_conf.h"
#include "sx1301/radio_json.h"
#include "support/error_text.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin::config;
using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace worker_test;
using tavrin::threads::loraTransmit;

namespace {

// The same identifier as bytes and as upper-case hex; expected ForwardConf values carry kId, and
// expected log lines end in kIdText.
const Eui64 kId = {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};
const char* const kIdText = "AA555A0000000101";

// Expected UDP destination: only id, proto, address and port are set, so equality with reload's
// result also requires its other fields to keep their defaults.
ForwardConf udp(const std::string& address, uint16_t port) {
    ForwardConf f;
    f.id = kId;
    f.proto = ForwardProto::FORWARD_UDP;
    f.address = address;
    f.port = port;
    return f;
}

// Expected HTTP destination, with method and URL but no address or port.
ForwardConf http(ForwardMethod meth, const std::string& url) {
    ForwardConf f;
    f.id = kId;
    f.proto = ForwardProto::FORWARD_HTTP;
    f.meth = meth;
    f.url = url;
    return f;
}

// Always adds a valid gateway_ID, since reload fails on a missing one before reading any
// destination.
Json gateway(Json members) {
    members["gateway_ID"] = "aa555a0000000101";  // either case; logged in upper case
    return Json{{"gateway_conf", std::move(members)}};
}

}  // namespace

TEST(WorkerReload, DestinationsAndLines) {
    // Shared prefix of the UDP log lines for gw.example; the port and id follow it.
    const std::string hostLine = "forward to udp://gw.example:";
    struct Case {
        const char* name;
        Json conf;
        std::vector<ForwardConf> forwards;
        std::vector<std::string> lines;
    };
    // Worked cases: ports 1700 to 1702 give three destinations in increasing order; absent ports,
    // or a text or floating-point port, read as 0; ports are read only when server_address is a
    // text, so -5 and 70000 cause no error here; only the exact text PUT selects PUT, anything
    // else POST; UDP destinations come before the HTTP one; a malformed address or URL is logged
    // as ERROR and left out while the other destination stays.
    const std::vector<Case> cases = {
        {"one port",
         gateway({{"server_address", "gw.example"}, {"serv_port_down", 1700}, {"serv_port_up", 1700}}),
         {udp("gw.example", 1700)},
         {hostLine + "1700 id=" + kIdText}},
        {"range in increasing order",
         gateway({{"server_address", "gw.example"}, {"serv_port_down", 1700}, {"serv_port_up", 1702}}),
         {udp("gw.example", 1700), udp("gw.example", 1701), udp("gw.example", 1702)},
         {hostLine + "1700 id=" + kIdText, hostLine + "1701 id=" + kIdText, hostLine + "1702 id=" + kIdText}},
        {"ports missing", gateway({{"server_address", "gw.example"}}), {udp("gw.example", 0)},
         {hostLine + "0 id=" + kIdText}},
        {"ports of another kind count as 0",
         gateway({{"server_address", "gw.example"}, {"serv_port_down", "1700"}, {"serv_port_up", 1700.0}}),
         {udp("gw.example", 0)}, {hostLine + "0 id=" + kIdText}},
        {"highest port", gateway({{"server_address", "gw.example"}, {"serv_port_down", 65535}, {"serv_port_up", 65535}}),
         {udp("gw.example", 65535)}, {hostLine + "65535 id=" + kIdText}},
        {"ports without an address are not read",
         gateway({{"serv_port_down", -5}, {"serv_port_up", 70000}}), {}, {}},
        {"address of another kind", gateway({{"server_address", 7}, {"serv_port_down", 1}, {"serv_port_up", 1}}), {},
         {}},
        {"http, method missing", gateway({{"http_url", "http://h.example/up"}}),
         {http(ForwardMethod::POST, "http://h.example/up")},
         {std::string("forward to POST http://h.example/up id=") + kIdText}},
        {"http PUT", gateway({{"http_url", "https://h.example/up"}, {"http_method", "PUT"}}),
         {http(ForwardMethod::PUT, "https://h.example/up")},
         {std::string("forward to PUT https://h.example/up id=") + kIdText}},
        {"http put in lower case is POST", gateway({{"http_url", "http://u/"}, {"http_method", "put"}}),
         {http(ForwardMethod::POST, "http://u/")}, {std::string("forward to POST http://u/ id=") + kIdText}},
        {"http method as a number is POST", gateway({{"http_url", "http://u/"}, {"http_method", 1}}),
         {http(ForwardMethod::POST, "http://u/")}, {std::string("forward to POST http://u/ id=") + kIdText}},
        {"udp first, then http",
         gateway({{"http_url", "http://u/"},
                  {"http_method", "PUT"},
                  {"server_address", "10.0.0.1"},
                  {"serv_port_down", 1},
                  {"serv_port_up", 2}}),
         {udp("10.0.0.1", 1), udp("10.0.0.1", 2), http(ForwardMethod::PUT, "http://u/")},
         {std::string("forward to udp://10.0.0.1:1 id=") + kIdText, std::string("forward to udp://10.0.0.1:2 id=") + kIdText,
          std::string("forward to PUT http://u/ id=") + kIdText}},
        // An address of the wrong form: one line, and the other destination is used.
        {"udp host of the wrong form left out",
         gateway({{"server_address", "-bad-"}, {"serv_port_down", 1}, {"serv_port_up", 1}, {"http_url", "http://u/"}}),
         {http(ForwardMethod::POST, "http://u/")},
         {R"(ERROR: gateway_conf.server_address "-bad-": an IPv4 address or a host name expected; that destination is left out)",
          std::string("forward to POST http://u/ id=") + kIdText}},
        {"http URL of the wrong form left out",
         gateway({{"server_address", "10.0.0.1"}, {"serv_port_down", 1}, {"serv_port_up", 1}, {"http_url", "u"}}),
         {udp("10.0.0.1", 1)},
         {R"(ERROR: gateway_conf.http_url "u": an http or https URL with a host expected (not a URL); that destination is left out)",
          std::string("forward to udp://10.0.0.1:1 id=") + kIdText}},
        {"nothing configured", gateway({{"server_address", ""}, {"http_url", ""}}), {}, {}},
    };
    for (const Case& c : cases) {
        ContextFixture f;
        // A stale entry in the list shows that reload replaces it instead of appending, and
        // empties it when nothing is configured.
        f.context->forwards = {http(ForwardMethod::PUT, "stale")};
        StdoutCapture out;
        reload(*f.context, c.conf);
        // Lines are compared in order, so one missing, extra or reordered line fails the case.
        EXPECT_EQ(out.lines(), c.lines) << c.name;
        EXPECT_EQ(f.context->forwards, c.forwards) << c.name;
    }
}

// Ports outside 0 to 65535, reversed ranges (which would forward nothing) and ranges of more than
// 1,024 ports are refused before anything is built or logged; the previous list stays.
TEST(WorkerReload, PortsOutOfRangeAndWideRangesAreRefused) {
    // Builds a configuration whose address is a host name, so the two port values are read and
    // checked.
    auto ports = [](Json down, Json up) {
        return gateway({{"server_address", "gw.example"}, {"serv_port_down", down}, {"serv_port_up", up}});
    };
    struct Case {
        const char* name;
        Json conf;
        std::string error;  // empty: accepted
        // Count of destinations expected when accepted; refused cases leave it at 0.
        std::size_t destinations = 0;
    };
    // Up is checked before down: 70000 for both names serv_port_up, while 70000 with 1 names
    // serv_port_down, so range checks also precede the order check. Width is up minus down plus
    // one: 1000 to 2023 is 1024 ports and is accepted, 1000 to 2024 is 1025. 18446744073709551615
    // is reported as written rather than wrapping to -1.
    const std::vector<Case> cases = {
        {"above 16 bits", ports(70000, 70000), "gateway_conf.serv_port_up 70000 is not a UDP port (0 to 65535)"},
        {"negative", ports(-1, 1700), "gateway_conf.serv_port_down -1 is not a UDP port (0 to 65535)"},
        {"past the signed range", ports(1700, 18446744073709551615ull),
         "gateway_conf.serv_port_up 18446744073709551615 is not a UDP port (0 to 65535)"},
        {"out of range in a reversed range", ports(70000, 1), "gateway_conf.serv_port_down 70000 is not a UDP port (0 to 65535)"},
        {"reversed by one", ports(1701, 1700),
         "gateway_conf.serv_port_down 1701 is above serv_port_up 1700: the range holds no port"},
        {"reversed, up null counts as 0", ports(1, nullptr),
         "gateway_conf.serv_port_down 1 is above serv_port_up 0: the range holds no port"},
        {"the whole port space", ports(0, 65535),
         "gateway_conf.serv_port_down 0 to serv_port_up 65535 is 65536 UDP ports; at most 1024"},
        {"one port too many", ports(1000, 2024),
         "gateway_conf.serv_port_down 1000 to serv_port_up 2024 is 1025 UDP ports; at most 1024"},
        {"the widest range", ports(1000, 2023), "", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // readForwards alone raises the same RangeError text; the accepted case expects the text
        // "<no error>" from messageOf.
        EXPECT_EQ(testsupport::messageOf<RangeError>([&] { readForwards(c.conf); }), c.error.empty() ? "<no error>" : c.error);
        ContextFixture f;
        f.context->forwards = {http(ForwardMethod::PUT, "stale")};
        StdoutCapture out;
        if (c.error.empty()) {
            reload(*f.context, c.conf);
            EXPECT_EQ(f.context->forwards.size(), c.destinations);
            // One log line per destination: 1024 lines for the widest range.
            EXPECT_EQ(out.lines().size(), c.destinations);
        } else {
            EXPECT_THROW(reload(*f.context, c.conf), RangeError);
            // Refusal comes before any logging or any change, so the stale entry survives.
            EXPECT_TRUE(out.lines().empty());
            EXPECT_EQ(f.context->forwards, std::vector<ForwardConf>{http(ForwardMethod::PUT, "stale")});
        }
    }
}

TEST(WorkerReload, BadGatewayIdFailsAndKeepsTheList) {
    ContextFixture f;
    {
        // Discards the setup's log line; the captures in the loop then see only what each failing
        // reload writes.
        StdoutCapture quiet;
        reload(*f.context, gateway({{"server_address", "gw.example"}, {"serv_port_down", 1700}, {"serv_port_up", 1700}}));
    }
    // Copy of the one-destination list, compared after every failing case.
    const std::vector<ForwardConf> before = f.context->forwards;
    ASSERT_EQ(before.size(), 1u);

    // The identifier as read (a text; anything else reads as none), quoted.
    auto idError = [](const std::string& quoted) {
        return "gateway_conf.gateway_ID " + quoted + ": 16 hexadecimal digits expected";
    };
    // An absent gateway_ID, one that is not a text, and a configuration with no gateway_conf
    // object all report the same quoted empty text.
    const std::string lengthError = idError(R"("")");
    struct Case {
        const char* name;
        Json conf;
        std::string error;
    };
    // The case with http_url u and server_address h would otherwise log lines for its
    // destinations, yet none are expected: the ID is checked before any destination is read.
    const std::vector<Case> cases = {
        {"missing, nothing configured", Json{{"gateway_conf", Json::object()}}, lengthError},
        {"missing, with destinations", Json{{"gateway_conf", {{"http_url", "u"}, {"server_address", "h"}}}}, lengthError},
        {"no gateway_conf", Json::object(), lengthError},
        {"configuration not an object", Json::array(), lengthError},
        {"15 digits", Json{{"gateway_conf", {{"gateway_ID", "AA555A000000010"}, {"http_url", "u"}}}},
         idError(R"("AA555A000000010")")},
        {"number", Json{{"gateway_conf", {{"gateway_ID", 12}, {"http_url", "u"}}}}, lengthError},
        {"not hex", Json{{"gateway_conf", {{"gateway_ID", "AA555A000000010G"}, {"http_url", "u"}}}},
         idError(R"("AA555A000000010G")")},
    };
    for (const Case& c : cases) {
        StdoutCapture out;
        std::string error = "<no error>";
        try {
            reload(*f.context, c.conf);
        } catch (const CatchableError& e) {
            // CatchableError is caught as the common base, so whatever error type reload raises,
            // its text is compared.
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(out.lines().empty()) << c.name;
        EXPECT_EQ(f.context->forwards, before) << c.name;
    }
}

TEST(WorkerContext, BuiltFromLorawanConf) {
    ContextFixture f;
    EXPECT_TRUE(f.context->transmit);
    EXPECT_TRUE(f.context->forwards.empty());  // only `reload` fills the list
    // 180000000000 ns is 180 s, the upper bound the environment test allows as 180000 ms.
    EXPECT_EQ(f.context->dedup->expire(), 180000000000);
    EXPECT_EQ(f.context->doorSenseKeys, defaultDoorSenseKeys());
    // A session exists for vectorAddr but not for an arbitrary address.
    ASSERT_TRUE(getSession(*f.context, vectorAddr()));
    EXPECT_FALSE(getSession(*f.context, DevAddr{1, 2, 3, 4}));

    EXPECT_FALSE(contains(*f.context, 42));
    // incl adds 42 only; 43 stays absent.
    incl(*f.context, 42);
    EXPECT_TRUE(contains(*f.context, 42));
    EXPECT_FALSE(contains(*f.context, 43));
}

// Tests lower the duplicate filter's bounds through the environment; a value that is not a whole
// number from 1 up to the default is ignored with one line.
TEST(WorkerContext, DuplicateFilterBoundsAreLoweredThroughTheEnvironment) {
    struct Case {
        const char* variable;
        const char* value;
        std::int64_t expire;
        std::size_t generation;
        std::string line;  // empty: none
    };
    // Copy as std::string so the expected lines below can be built with +.
    const std::string expireVariable = kDedupExpireVariable;
    // Values are milliseconds: 1500 becomes 1500000000 ns, 180000 is the default itself, while
    // 180001, 0 and 2s fall outside whole numbers from 1 to 180000 and keep the default. The
    // generation variable lowers only the maximum generation, here to 10.
    const Case cases[] = {
        {kDedupExpireVariable, "1500", 1'500'000'000, ExpireHashSet::kMaxGeneration, ""},
        {kDedupExpireVariable, "180000", kDedupExpireNs, ExpireHashSet::kMaxGeneration, ""},
        {kDedupExpireVariable, "180001", kDedupExpireNs, ExpireHashSet::kMaxGeneration,
         "duplicate filter: ignoring " + expireVariable + "=180001 (not a whole number from 1 to 180000)"},
        {kDedupExpireVariable, "0", kDedupExpireNs, ExpireHashSet::kMaxGeneration,
         "duplicate filter: ignoring " + expireVariable + "=0 (not a whole number from 1 to 180000)"},
        {kDedupExpireVariable, "2s", kDedupExpireNs, ExpireHashSet::kMaxGeneration,
         "duplicate filter: ignoring " + expireVariable + "=2s (not a whole number from 1 to 180000)"},
        {kDedupGenerationVariable, "10", kDedupExpireNs, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ::setenv(c.variable, c.value, 1);
        tp_test::LoneProxy lone;
        StdoutCapture out;
        // The variable is set before this call and unset right after it, so newWorkerContext must
        // read it during construction; unsetting also keeps it from reaching later cases.
        WorkerContextRef context = newWorkerContext(loraTransmit(*lone.proxy), fullConf());
        ::unsetenv(c.variable);
        EXPECT_EQ(context->dedup->expire(), c.expire);
        EXPECT_EQ(context->dedup->maxGeneration(), c.generation);
        std::vector<std::string> lines;
        // rfind with position 0 is a prefix test: only lines starting with "duplicate filter" are
        // compared.
        for (const std::string& line : out.lines())
            if (line.rfind("duplicate filter", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(WorkerContext, WithoutLorawanConfTheManagerRefuses) {
    // A missing "lorawan_conf" reaches the session manager as null, which has no region.
    tp_test::LoneProxy lone;
    // An empty object, a null, an array and an explicit null lorawan_conf all reach the session
    // manager the same way and give the same message.
    for (const Json& conf : {Json::object(), Json(), Json::array(), Json{{"lorawan_conf", nullptr}}}) {
        std::string error = "<no error>";
        try {
            StdoutCapture quiet;
            newWorkerContext(loraTransmit(*lone.proxy), conf);
        } catch (const LoraWanSessionManagerError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Unknown region ``") << conf.dump();
    }
}

TEST(WorkerContext, ConfigurationErrorsPassOn) {
    tp_test::LoneProxy lone;
    Json badRegion = fullConf();
    // An unknown region name is refused by the session manager, and its error type passes out of
    // newWorkerContext.
    badRegion["lorawan_conf"]["region"] = "nowhere";
    EXPECT_THROW(
        {
            StdoutCapture quiet;
            newWorkerContext(loraTransmit(*lone.proxy), badRegion);
        },
        LoraWanSessionManagerError);

    Json badKeys = fullConf();
    // A one-byte key fails with ValueError.
    badKeys["lorawan_conf"]["door_sense_keys"] = Json::array({"00"});
    EXPECT_THROW(
        {
            StdoutCapture quiet;
            newWorkerContext(loraTransmit(*lone.proxy), badKeys);
        },
        ValueError);

    Json ownKeys = fullConf();
    // Six keys of twelve hex digits each are accepted and replace the defaults; each reads as six
    // bytes, so 0000000000ff becomes five zeros then 0xFF.
    ownKeys["lorawan_conf"]["door_sense_keys"] =
        Json::array({"000000000001", "000000000002", "000000000003", "000000000004", "000000000005", "0000000000ff"});
    StdoutCapture quiet;
    WorkerContextRef context = newWorkerContext(loraTransmit(*lone.proxy), ownKeys);
    EXPECT_EQ(context->doorSenseKeys[5], (DoorSenseKey{0, 0, 0, 0, 0, 0xFF}));
}

TEST(WorkerContext, AcceptsAKnownJoinRequest) {
    ContextFixture f;
    const JoinRequest request = parseJoinRequest(hexBytes(vectors::kJoinRequest));
    // Replacing randomBytes fixes the nonce, so the join accept is byte for byte the known wire
    // vector; copy_n takes the first n bytes, so n must not exceed the nonce's length.
    f.context->sessionManager->randomBytes = [](uint8_t* out, std::size_t n) {
        const Bytes nonce = hexBytes(vectors::kAppNonce);
        std::copy_n(nonce.begin(), n, out);
    };
    const std::optional<LoraWanPacket> answer = accept(*f.context, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(toHex(answer->payload), vectors::kJoinAcceptWire);

    JoinRequest unknown = request;
    // Flipping the lowest bit of the last DevEUI byte makes a device the manager does not know,
    // and accept returns nothing.
    unknown.devEui[7] ^= 1;
    EXPECT_FALSE(accept(*f.context, unknown));
}

TEST(WorkerContext, SendReachesTheLoraThreadOrFails) {
    // Shared between this thread and the handler on the lora thread; the handler sets it once when
    // the send message arrives.
    auto received = std::make_shared<std::promise<Json>>();
    {
        tp_test::Bus bus;
        bus.addThread("lora", [received](ThreadProxy& p) {
            p.on("send", [received](Json data) -> asio::awaitable<void> {
                received->set_value(std::move(data));
                co_return;
            });
        });
        bus.addThread("worker");
        bus.start();

        StdoutCapture quiet;
        WorkerContextRef context = newWorkerContext(loraTransmit(bus.thread("worker")), fullConf());
        const LoraWanPacket packet = LoraWanPacket::lora(Bytes{1, 2, 3}, 14, 923200000, true, Bandwidth::BW_125,
                                                         SpreadingFactor::SF_10, CodeRate::CR_4_5);
        // send runs on the worker thread, whose proxy loraTransmit was given.
        auto done = tp_test::onThread(bus.thread("worker"), [context, packet](ThreadProxy&) {
            return tp_test::sent(send(*context, packet));
        });
        ASSERT_TRUE(tp_test::ready(done));
        // An empty error text means send finished without error.
        EXPECT_EQ(done.get().errorText(), "");
        auto future = received->get_future();
        // Bounded wait, so a message that never arrives fails the case instead of hanging it.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The LoRa thread receives the packet as toJson gives it.
        EXPECT_EQ(future.get(), toJson(packet));
    }
    {
        tp_test::Bus bus;  // no "lora" thread
        bus.addThread("worker");
        bus.start();
        StdoutCapture quiet;
        WorkerContextRef context = newWorkerContext(loraTransmit(bus.thread("worker")), fullConf());
        auto done = tp_test::onThread(bus.thread("worker"), [context](ThreadProxy&) {
            return tp_test::sent(send(*context, LoraWanPacket()));
        });
        ASSERT_TRUE(tp_test::ready(done));
        // Without a lora thread, delivery fails and send passes that error on.
        EXPECT_EQ(done.get().errorText(), "Cannot find lora");
    }
    {
        // A packet the LoRa thread cannot read is refused with its reason, and `send` drops it.
        tp_test::Bus bus;
        bus.addThread("lora", [](ThreadProxy& p) {
            p.on("send", [](Json) -> asio::awaitable<void> {
                // The co_return makes this lambda a coroutine, so the throw happens inside the
                // awaited coroutine when the message is handled, not when the lambda is called.
                throw ValueError("no packet here");
                co_return;
            });
        });
        bus.addThread("worker");
        bus.start();
        StdoutCapture quiet;
        WorkerContextRef context = newWorkerContext(loraTransmit(bus.thread("worker")), fullConf());
        auto queued = tp_test::onThread(bus.thread("worker"), [context](ThreadProxy&) {
            return tp_test::sent(queueTransmission(*context, LoraWanPacket()));
        });
        ASSERT_TRUE(tp_test::ready(queued));
        auto refusal = queued.get().errorAs<TransmitRefusedError>();
        ASSERT_TRUE(refusal);
        EXPECT_STREQ(refusal->what(), "no packet here");
        auto sent = tp_test::onThread(bus.thread("worker"), [context](ThreadProxy&) {
            return tp_test::sent(send(*context, LoraWanPacket()));
        });
        ASSERT_TRUE(tp_test::ready(sent));
        EXPECT_EQ(sent.get().errorText(), "");
    }
}

// The hand-over's outcome as the worker reads it: a reply that names a reason, or a refusal from
// the callback, fails `queueTransmission` with TransmitRefusedError and is dropped by `send`; any
// other error of the callback fails both.
TEST(WorkerContext, TransmissionOutcomes) {
    struct Case {
        const char* name;
        Transmit transmit;
        std::string refused;  // queueTransmission's TransmitRefusedError text ("": none)
        std::string failed;   // the other error of both ("": none)
    };
    // A null reply counts as queued, and so does a refused member that is not a text, such as 1;
    // only a text reason refuses.
    const Case cases[] = {
        {"queued", [](Json) -> asio::awaitable<Json> { co_return Json(); }, "", ""},
        {"refused by the reply",
         [](Json) -> asio::awaitable<Json> { co_return Json{{"refused", "transmit queue full: 16 sends waiting"}}; },
         "transmit queue full: 16 sends waiting", ""},
        {"a reason that is no text", [](Json) -> asio::awaitable<Json> { co_return Json{{"refused", 1}}; }, "", ""},
        {"refused by the callback",
         [](Json) -> asio::awaitable<Json> {
             throw TransmitRefusedError("unreadable");
             co_return Json();
         },
         "unreadable", ""},
        {"not delivered",
         [](Json) -> asio::awaitable<Json> {
             throw ValueError("Cannot find lora");
             co_return Json();
         },
         "", "Cannot find lora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        // Replacing the callback directly takes the thread bus out of the test; every outcome
        // comes from the case's lambda.
        f.context->transmit = c.transmit;
        const tp_test::Outcome queued = f.run(tp_test::sent(queueTransmission(*f.context, LoraWanPacket())));
        auto refusal = queued.errorAs<TransmitRefusedError>();
        EXPECT_EQ(refusal ? refusal->what() : std::string(), c.refused);
        // The two expectations exclude each other: a refusal must leave failed empty, and any
        // other error must leave refused empty.
        EXPECT_EQ(refusal ? std::string() : queued.errorText(), c.failed);
        const tp_test::Outcome sent = f.run(tp_test::sent(send(*f.context, LoraWanPacket())));
        // send shows only the non-refusal error; for a refused case it finishes with empty text.
        EXPECT_EQ(sent.errorText(), c.failed);
    }
}
