/*
 * Gives the fuzz harnesses a local connection that server code accepts as TCP, and a client side
 * that writes its input and reads the whole reply at once. exchangeAll spawns the writer as its
 * own coroutine, then reads until the stream ends, so neither direction waits on the other. fail
 * reports a broken rule and aborts.
 */
#include "fuzz_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fuzzsupport {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedPair(asio::io_context& io) {
    int fds[2];
    // A Unix stream pair needs no port and no network; failing to get one throws instead of
    // returning.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    asio::ip::tcp::socket a(io), b(io);
    // Each descriptor is handed to an asio TCP socket so that code taking tcp::socket accepts it,
    // and it is closed when that socket is.
    a.assign(asio::ip::tcp::v4(), fds[0]);
    b.assign(asio::ip::tcp::v4(), fds[1]);
    return {std::move(a), std::move(b)};
}

namespace {

asio::awaitable<void> sendAndShutdown(asio::ip::tcp::socket& socket, std::string bytes) {
    // A write the server refuses half-way is as good as a finished one: the reply is what counts.
    (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Shutting down only the send side gives the server end-of-input while the reply can still be
    // read.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<std::string> exchangeAll(asio::ip::tcp::socket& socket, std::string bytes) {
    auto executor = co_await asio::this_coro::executor;
    // Detached, so writing and the read loop below run side by side; the bytes move into the
    // writer, and the caller's socket must outlive both.
    asio::co_spawn(executor, sendAndShutdown(socket, std::move(bytes)), asio::detached);
    std::string received;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Appended before the error check, so bytes from the final read are kept; the loop ends at
        // end of stream or any other error.
        received.append(buf, n);
        if (ec) break;
    }
    co_return received;
}

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz harness: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    // Aborting is what makes libFuzzer record the input as a crash.
    std::abort();
}

}  // namespace fuzzsupport
