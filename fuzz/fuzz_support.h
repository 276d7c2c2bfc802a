// Helpers shared by the harnesses of fuzz/: a connected pair of stream sockets that the server
// code takes as TCP sockets, and a way to drive coroutines to their end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace fuzzsupport {

namespace asio = boost::asio;

// Two ends of one local stream connection (no network, no port), both non-blocking on `io`.
// Reads, writes and shutdowns behave as on TCP; the peer address is not an IP address.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedPair(asio::io_context& io);

// Sends all bytes, then shuts the sending side down, while reading everything that arrives until
// the other end closes; the bytes read.
asio::awaitable<std::string> exchangeAll(asio::ip::tcp::socket& socket, std::string bytes);

// Ends the process with a message on standard error: a finding of the harness itself (a broken
// rule, not a sanitizer report). libFuzzer keeps the input that caused it.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

}  // namespace fuzzsupport
