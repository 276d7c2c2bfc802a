// WsManager against real WebSocket clients on loopback: a test server whose "ws" handler makes a
// connection, reads from it until it ends and closes it, as the web thread's feed does.
#include "web/ws_manager.h"

#include "support/http_test_server.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "support/ws_raw.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::web;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RawWsClient;
using testsupport::WsClient;

// What the feed handler saw; touched only on the server thread.
struct FeedLog {
    // One manager is shared by every connection the handler makes. The ids vector records each
    // registered connection's id in order.
    std::shared_ptr<WsManager> manager = newWsManager();
    std::vector<std::int64_t> ids;
    std::vector<std::string> received;
    std::vector<std::string> errors;
    std::vector<std::string> handshakeErrors;
};

// Mirrors the feed: a handshake through newConn, then recv until the connection is no longer open
// or recv throws, then close.
asio::awaitable<void> feed(quillserver::HttpSession& session, FeedLog* log) {
    std::shared_ptr<WsConn> conn;
    try {
        conn = co_await newConn(log->manager, session.httpRequest);
    } catch (const std::exception& e) {
        log->handshakeErrors.push_back(e.what());
        // The handshake error is rethrown after logging, so the server's error hook answers with
        // HTTP, as the refusal tests check.
        throw;
    }
    log->ids.push_back(conn->id);
    try {
        // Every end of reading, whether a peer close ("Socket closed"), a binary message or a
        // protocol failure, leaves one entry in errors.
        while (isOpen(*conn)) {
            std::string text = co_await recv(*conn);
            log->received.push_back(text);
        }
    } catch (const std::exception& e) {
        log->errors.push_back(e.what());
    }
    // close runs after every ending, which is what unregisters the connection for the
    // waitRegistered(0) checks.
    close(*conn);
}

class WsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = quillserver::newHttpServer(4096);
        FeedLog* log = &log_;
        quillserver::mount(*server, "ws", [log](quillserver::HttpSession& s) { return feed(s, log); });
        server_ = std::make_unique<qstest::TestServer>(server);
    }
    void TearDown() override {
        // Sockets must go before the event loop that owns them.
        server_->onServer([this] {
            // Clearing conns on the server thread drops the connections before the server and its
            // io are destroyed.
            log_.manager->conns.clear();
            return 0;
        });
        server_.reset();
    }

    std::size_t registered() {
        // conns and the log are read only through onServer, because they belong to the server
        // thread.
        return server_->onServer([this] { return log_.manager->conns.size(); });
    }
    bool waitRegistered(std::size_t n) {
        // Polls until the count matches, or fails after 5 s.
        return testsupport::eventually([&] { return registered() == n; }, 5s);
    }
    template <class T>
    T onServer(std::function<T()> f) {
        return server_->onServer(std::move(f));
    }
    void broadcastText(const std::string& text) {
        server_->onServer([this, text] {
            // broadcast is a coroutine spawned detached, so broadcastText returns without waiting
            // for any send to finish.
            asio::co_spawn(server_->io(), broadcast(*log_.manager, text), asio::detached);
            return 0;
        });
    }
    std::vector<std::string> seen() {
        return server_->onServer([this] { return log_.received; });
    }
    std::vector<std::string> loopErrors() {
        return server_->onServer([this] { return log_.errors; });
    }
    bool waitLoopErrors(std::size_t n) {
        return testsupport::eventually([&] { return loopErrors().size() >= n; }, 5s);
    }
    bool waitSeen() {
        return testsupport::eventually([&] { return !seen().empty(); }, 5s);
    }

    FeedLog log_;
    std::unique_ptr<qstest::TestServer> server_;
};

TEST_F(WsManagerTest, BroadcastSendsOneFrameToEachConnectionWithOneLogLine) {
    WsClient a(server_->port(), "/ws");
    WsClient b(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(2));
    // Ids start at 0 and rise by one per connection, in the order the connections registered.
    EXPECT_EQ(onServer<std::vector<std::int64_t>>([this] { return log_.ids; }), (std::vector<std::int64_t>{0, 1}));

    testing::internal::CaptureStdout();
    broadcastText(R"({"event":{"items":[1]}})");
    std::string out = testsupport::capturedStdout();
    // One broadcast gives a single line holding the number of receivers.
    EXPECT_NE(out.find(" broadcast a packet to 2 websockets\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The line starts with the time text, e.g. 2026-12-14T14:42:16.123456789Z.
    EXPECT_EQ(out.find(" broadcast"), 30u) << out;

    EXPECT_EQ(a.readText(), R"({"event":{"items":[1]}})");
    EXPECT_EQ(b.readText(), R"({"event":{"items":[1]}})");
}

TEST_F(WsManagerTest, BroadcastWithoutConnectionsLogsNothing) {
    testing::internal::CaptureStdout();
    broadcastText("x");
    EXPECT_EQ(testsupport::capturedStdout(), "");
}

TEST_F(WsManagerTest, LateJoinerGetsOnlyLaterMessages) {
    WsClient early(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    broadcastText("first");
    EXPECT_EQ(early.readText(), "first");
    // The late client registers only after "first" went out, so its first frame is "second".
    WsClient late(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(2));
    broadcastText("second");
    EXPECT_EQ(late.readText(), "second");
    EXPECT_EQ(early.readText(), "second");
}

TEST_F(WsManagerTest, BackToBackBroadcastsArriveWholeAndInOrder) {
    // Beast allows one write at a time per stream: broadcasts started without waiting must queue.
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    const std::string big(100000, 'z');  // larger than any internal write buffer: still one message
    server_->onServer([this, &big] {
        // All 51 broadcasts are started in one server-thread step and none is awaited. The client
        // still reads 0 to 49 and then the big message, whole and in order.
        for (int i = 0; i < 50; ++i) {
            asio::co_spawn(server_->io(), broadcast(*log_.manager, std::to_string(i)), asio::detached);
        }
        asio::co_spawn(server_->io(), broadcast(*log_.manager, big), asio::detached);
        return 0;
    });
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.readText(), std::to_string(i));
    EXPECT_EQ(client.readText(), big);
}

TEST_F(WsManagerTest, PingIsAnsweredAndNeverReachesRecv) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // The manager answers the ping with the same payload, and the ping never surfaces from recv:
    // only "hello" is seen.
    client.ping("are-you-there");
    EXPECT_EQ(client.waitPong(), "are-you-there");
    client.sendText("hello");
    waitSeen();
    EXPECT_EQ(seen(), std::vector<std::string>{"hello"});
    EXPECT_EQ(registered(), 1u);
    EXPECT_TRUE(loopErrors().empty());
}

TEST_F(WsManagerTest, PeerCloseEndsRecvAndCloseUnregisters) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // The client's close makes recv throw "Socket closed". The feed then calls close, which
    // unregisters the connection.
    client.close();
    ASSERT_TRUE(waitLoopErrors(1));
    EXPECT_EQ(loopErrors(), std::vector<std::string>{"Socket closed"});
    EXPECT_TRUE(waitRegistered(0));
}

TEST_F(WsManagerTest, BinaryMessageFailsRecv) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // A binary message makes recv throw. The feed's close then sends the client a close frame.
    client.sendBinary("\x01\x02");
    ASSERT_TRUE(waitLoopErrors(1));
    EXPECT_EQ(loopErrors(), std::vector<std::string>{"Expected string packet, received binary packet"});
    EXPECT_TRUE(waitRegistered(0));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.gotCloseFrame());
}

TEST_F(WsManagerTest, ServerCloseSendsCloseFrameOnceAndUnregisters) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    auto state = server_->onServer([this] {
        std::shared_ptr<WsConn> conn = log_.manager->conns.begin()->second;
        // close takes effect at once: within the same server-thread step the state is Closed and
        // conns is empty.
        close(*conn);
        WsReadyState after = readyState(*conn);
        close(*conn);  // again: nothing more happens
        return std::make_pair(after, log_.manager->conns.size());
    });
    EXPECT_EQ(state.first, WsReadyState::Closed);
    EXPECT_EQ(state.second, 0u);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.gotCloseFrame());
}

TEST_F(WsManagerTest, RefusedHandshakesRegisterNothingButUseAnId) {
    // Both refused handshakes, one for the "chat" subprotocol and one a plain GET, take ids 0 and
    // 1. So the next accepted client gets id 2, and handshakeErrors holds both reasons in order.
    EXPECT_THROW(WsClient(server_->port(), "/ws", "chat"), std::runtime_error);
    // A plain GET goes to the server's error hook, which answers with HTTP.
    std::string reply = qstest::exchange(server_->port(), "GET /ws HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    EXPECT_EQ(onServer<std::vector<std::int64_t>>([this] { return log_.ids; }), std::vector<std::int64_t>{2});
    EXPECT_EQ(onServer<std::vector<std::string>>([this] { return log_.handshakeErrors; }),
              (std::vector<std::string>{"Unsupported WebSocket subprotocol", "Not a WebSocket upgrade request"}));
}

TEST_F(WsManagerTest, SendAfterCloseFails) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // The promise is filled by the completion handler on the server thread and waited on from the
    // test thread.
    std::promise<std::string> outcome;
    server_->onServer([this, &outcome] {
        std::shared_ptr<WsConn> conn = log_.manager->conns.begin()->second;
        close(*conn);
        // sendText on a closed connection completes with the exception "Socket closed".
        asio::co_spawn(server_->io(), sendText(*conn, "late"), [&outcome, conn](std::exception_ptr e) {
            try {
                if (e) std::rethrow_exception(e);
                outcome.set_value("sent");
            } catch (const std::exception& err) {
                outcome.set_value(err.what());
            }
        });
        return 0;
    });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "Socket closed");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(WsManagerTest, MessagesUpToTheLimitArriveAndALargerOneClosesWith1009) {
    WsClient client(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // A message of exactly kWsMaxIncomingMessage bytes is delivered. One byte more fails with
    // 1009, logs one line with the connection id 0 and the reason, and unregisters the connection.
    const std::string largest(kWsMaxIncomingMessage, 'a');
    client.sendText(largest);
    waitSeen();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0], largest);

    testing::internal::CaptureStdout();
    client.sendText(largest + "b");
    ASSERT_TRUE(waitLoopErrors(1));
    EXPECT_TRUE(client.waitClosed());
    std::string out = testsupport::capturedStdout();
    EXPECT_EQ(out, "websocket 0 closed with 1009: message larger than 65536 bytes\n");
    EXPECT_EQ(loopErrors(), std::vector<std::string>{"message larger than 65536 bytes"});
    EXPECT_EQ(client.closeCode(), 1009);
    EXPECT_TRUE(waitRegistered(0));
}

TEST_F(WsManagerTest, BrokenFramesCloseWithTheProtocolsCode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t code;
    };
    // Clearing the mask bit and erasing the 4 key bytes at offset 2 turns the masked frame into an
    // unmasked one. The short header is 2 bytes long.
    std::string unmasked = testsupport::maskedFrame(0x1, "hi");
    unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
    unmasked.erase(2, 4);
    // In the last case, 0xff is the mask bit plus the 127 marker, and the 64-bit length
    // 0x100000000 fails on the header alone, before any mask key or payload arrives.
    const Case cases[] = {
        {"unmasked", unmasked, 1002},
        {"not UTF-8", testsupport::maskedFrame(0x1, "\xff\xfe"), 1007},
        {"huge announced length", std::string("\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00", 10), 1009},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh raw client, and each must be closed with its code.
        RawWsClient client(server_->port(), "/ws");
        ASSERT_TRUE(client.handshake()) << c.name;
        client.sendRaw(c.bytes);
        EXPECT_TRUE(client.waitEnd()) << c.name;
        EXPECT_EQ(client.lastCloseCode(), c.code) << c.name;
    }
    EXPECT_TRUE(waitRegistered(0));
}

TEST_F(WsManagerTest, FramesRightBehindTheRequestAreRead) {
    // The frame goes out together with the upgrade request. It must still come out of recv once
    // the handshake is done.
    RawWsClient client(server_->port(), "/ws", {.afterRequest = testsupport::maskedFrame(0x1, "early")});
    ASSERT_TRUE(client.handshake());
    waitSeen();
    EXPECT_EQ(seen(), std::vector<std::string>{"early"});
}

TEST_F(WsManagerTest, HandshakeRefusalsAreLeftToTheErrorHook) {
    struct Case {
        const char* name;
        std::string headers;
        const char* error;
    };
    // Each case adds to the upgrade headers a wrong or missing version or key.
    const std::string base = "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    const Case cases[] = {
        {"wrong version", "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
         "Unsupported Sec-WebSocket-Version"},
        {"no version", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Unsupported Sec-WebSocket-Version"},
        {"no key", "Sec-WebSocket-Version: 13\r\n", "Missing or invalid Sec-WebSocket-Key"},
        {"short key", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n", "Missing or invalid Sec-WebSocket-Key"},
    };
    for (const Case& c : cases) {
        std::string reply = qstest::exchange(server_->port(), base + c.headers + "\r\n");
        // Every refusal gets the same generic 500 JSON reply. Only handshakeErrors tells the
        // reasons apart, in the order of the cases.
        EXPECT_EQ(reply, qstest::jsonReply("500 Internal Server Error",
                                           R"({"error":{"code":10000,"message":"Unspecified error"}})"))
            << c.name;
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.error);
    EXPECT_EQ(onServer<std::vector<std::string>>([this] { return log_.handshakeErrors; }), expected);
    EXPECT_EQ(registered(), 0u);
}

TEST_F(WsManagerTest, AClientThatFallsBehindIsClosedAndTheOthersGetEverything) {
    WsClient reader(server_->port(), "/ws");
    ASSERT_TRUE(waitRegistered(1));
    // Reads nothing, with a small receive window so the kernel holds little for it.
    RawWsClient stalled(server_->port(), "/ws", {.receiveBuffer = 4096});
    ASSERT_TRUE(stalled.handshake());
    ASSERT_TRUE(waitRegistered(2));

    const std::string filler(10000, 'x');
    testing::internal::CaptureStdout();
    std::size_t sent = 0;
    bool cut = false;
    // Batches of broadcasts, each read whole by the reading client before the next one, until
    // the stalled client is dropped (bounded: well past its queue and the kernel's buffers).
    while (!cut && sent < 3000) {
        // sent is captured by value so the lambda starts its batch of 20 at the current count.
        server_->onServer([this, &filler, sent] {
            for (std::size_t i = sent; i < sent + 20; ++i) {
                asio::co_spawn(server_->io(), broadcast(*log_.manager, std::to_string(i) + filler), asio::detached);
            }
            return 0;
        });
        // Reading each batch whole before the next keeps the reading client from falling behind,
        // so only the stalled client can be cut.
        for (std::size_t i = sent; i < sent + 20; ++i) {
            auto got = reader.readText();
            ASSERT_TRUE(got.has_value()) << "message " << i;
            ASSERT_EQ(*got, std::to_string(i) + filler);
        }
        sent += 20;
        // The loop ends once only the reading client is still registered.
        cut = registered() == 1;
    }
    std::string out = testsupport::capturedStdout();
    ASSERT_TRUE(cut) << "never dropped after " << sent << " messages";
    std::size_t lines = 0;
    // Counts occurrences, so exactly one 1008 log line for connection 1 is required.
    for (std::size_t at = 0; (at = out.find("websocket 1 closed with 1008: too slow, ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << out.substr(0, 2000);
    // What the stalled client gets when it reads again: whole messages in order, then the close.
    std::size_t next = 0;
    // The stalled client gets whole messages counting from 0, then the 1008 close. Messages after
    // the cut never reach it, so next stays below sent.
    for (;;) {
        auto frame = stalled.readFrame(10s);
        ASSERT_TRUE(frame.has_value());
        if (frame->opcode == 0x8) {
            EXPECT_EQ(frame->closeCode(), 1008);
            break;
        }
        ASSERT_EQ(frame->opcode, 0x1);
        ASSERT_EQ(frame->payload, std::to_string(next) + filler);
        ++next;
    }
    EXPECT_LT(next, sent);
    EXPECT_TRUE(waitLoopErrors(1));
    // The reader is still served.
    broadcastText("after");
    EXPECT_EQ(reader.readText(), "after");
}

}  // namespace
