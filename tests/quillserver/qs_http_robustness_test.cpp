// Misbehaving clients: each is answered or dropped, others keep being served, nothing crashes and
// no descriptor is left behind.
#include "quillserver/http_connection.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace qstest;

namespace {

class QsRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_DFL);  // a write raising SIGPIPE ends the test
        server = newHttpServer(4096);
        mount(*server, "ok", okHandler);
        mount(*server, "huge", hugeHandler);
        running = std::make_unique<TestServer>(server);
        // One exchange first, so descriptors the server or the test opens once are counted.
        expectServing();
        EXPECT_TRUE(running->waitIdle(std::chrono::seconds(10)));
        baseline = countOpenFds();
    }
    void expectServing() { EXPECT_EQ(exchange(running->port(), "GET /ok HTTP/1.1\r\n\r\n"), kOkReply); }
    void expectNoLeak() {
        ASSERT_TRUE(running->waitIdle(std::chrono::seconds(10)));
        // A leak shows as more descriptors; one opened at start-up and closed since may show as fewer.
        EXPECT_LE(countOpenFds(), baseline);
    }
    // Whether a connection waits for its client to take a reply.
    bool writeWaiting() {
        return running->onServer([this] {
            for (HttpConnection* c : server->connections)
                if (c->waiting() == HttpConnection::Wait::Write) return true;
            return false;
        });
    }
    std::shared_ptr<HttpServer> server;
    std::unique_ptr<TestServer> running;
    std::size_t baseline = 0;
};

}  // namespace

TEST_F(QsRobustness, GarbageBytes) {
    std::string garbage;
    for (int i = 0; i < 3000; ++i) garbage += static_cast<char>((i * 7919) % 256);
    for (const std::string& bytes : {garbage, std::string("\r\n\r\n\r\n"), std::string("\0\0\0\r\n\r\n", 7),
                                     std::string("GET / HTTP/1.1\r\n\x01\x02: \x7f\r\n\r\n")}) {
        Client client(running->port());
        client.send(bytes);
        client.shutdownWrite();
        std::string answer = client.readAll();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer;
        expectServing();
    }
    expectNoLeak();
}

TEST_F(QsRobustness, TruncatedRequestsAndVanishingClients) {
    const char* partials[] = {"GE", "GET /ok HTTP/1.1\r\nHost:", "POST /ok HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                              "GET /ok HTTP/1.1\r\n"};
    for (const char* partial : partials) {
        {
            Client client(running->port());
            client.send(partial);
            client.shutdownWrite();
            client.readAll();
        }
        {
            Client client(running->port());
            client.send(partial);
            client.reset();
        }
        expectServing();
    }
    expectNoLeak();
}

TEST_F(QsRobustness, OverLongLineAndBody) {
    {
        Client client(running->port());
        client.send("GET /ok HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n");
        EXPECT_EQ(client.readReply().substr(0, 38), "HTTP/1.1 413 Request Entity Too Large\r");
        EXPECT_TRUE(client.peerClosed());
    }
    {
        Client client(running->port());
        client.send("POST /ok HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n");
        client.send(std::string(200000, 'b'));  // keeps sending after the refusal
        EXPECT_EQ(client.readReply().substr(0, 38), "HTTP/1.1 413 Request Entity Too Large\r");
    }
    expectServing();
    expectNoLeak();
}

TEST_F(QsRobustness, ClientVanishesMidReply) {
    for (int i = 0; i < 3; ++i) {
        Client client(running->port());
        client.send("GET /huge HTTP/1.1\r\n\r\n");
        const std::string statusLine = "HTTP/1.1 200 OK\r\n";
        std::string some;
        // A loaded machine may take seconds to start the reply; a wait ends only when it comes.
        while (some.size() < statusLine.size() && client.readSome(some, std::chrono::seconds(30))) {
        }
        EXPECT_EQ(some.rfind(statusLine, 0), 0u);
        client.reset();
        expectServing();
    }
    {
        Client client(running->port());
        client.send("GET /huge HTTP/1.1\r\n\r\n");
        client.close();  // without reading anything
    }
    expectServing();
    expectNoLeak();
}

TEST_F(QsRobustness, SlowClientDoesNotHoldOthersUp) {
    Client slow(running->port());
    const std::string request = "GET /ok HTTP/1.1\r\nHost: slow\r\n\r\n";
    for (std::size_t i = 0; i < request.size(); ++i) {
        slow.send(request.substr(i, 1));
        if (i % 8 == 0) expectServing();  // others are answered while the slow request trickles in
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the trickle is what is tested
    }
    EXPECT_EQ(slow.readReply(), kOkReply);
    // A client that never reads its (large) reply does not stall the server either.
    Client stalled(running->port());
    stalled.send("GET /huge HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(testsupport::eventually([this] { return writeWaiting(); }));  // its reply fills the buffers
    expectServing();
    stalled.close();
    slow.close();
    expectNoLeak();
}

TEST_F(QsRobustness, ManyConnectionsAtOnce) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(running->port()));
        clients.back()->send("GET /ok HTTP/1.1\r\n\r\n");
    }
    for (auto& client : clients) EXPECT_EQ(client->readReply(), kOkReply);
    clients.clear();
    expectNoLeak();
}

// Replies that cannot be delivered: the first failed write ends the connection, whatever is still
// buffered. (A second write after a failed one would otherwise wait for ever.)
TEST_F(QsRobustness, UnreadPipelinedRequestsAndResetsLeaveNothingOpen) {
    struct Case {
        int requests;
        bool reset;
    };
    for (const Case& c : {Case{2, true}, Case{3, false}, Case{50, false}, Case{50, true}}) {
        std::string pipelined;
        for (int i = 0; i < c.requests; ++i) pipelined += "GET /ok HTTP/1.1\r\n\r\n";
        for (int i = 0; i < 20; ++i) {
            Client client(running->port());
            client.send(pipelined);
            c.reset ? client.reset() : client.close();
        }
        expectServing();
        EXPECT_TRUE(running->waitIdle(std::chrono::seconds(10))) << c.requests << (c.reset ? " reset" : " closed");
    }
    expectNoLeak();
}
