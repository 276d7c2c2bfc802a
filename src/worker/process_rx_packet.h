// Frame processing after classification: the frame's log line, the two device formats
// ("door_sense", "climate_sensor"), the answer to an accepted join request, and the content object
// that the frame's report carries.
#pragma once

#include "utils/json.h"
#include "worker/rx_packet.h"
#include "worker/worker_context.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace asio = boost::asio;

// Spreading factor of the packet's data-rate code: 7 to 12, -1 undefined (0), -2 multi-SF (126),
// -3 any other code.
int sf(const RxPacket& packet);

// The prefix of every frame line: the current time (nine fractional digits), " recv ", then the
// payload in uppercase hex.
std::string logPrefix(const RxPacket& packet);

// Writes the frame's line(s) and completes with the content object ({} unless a device format was
// decoded). An accepted join request completes only after its join accept was handed to the LoRa
// thread twice, 5 s and 11 s later (timers on the calling thread's event loop, which must be the
// context's proxy's loop); other kinds complete at once. Fails when a step fails (e.g. the proxy
// cannot deliver a join accept); lines already written stay written.
asio::awaitable<Json> processRxPacket(WorkerContextRef context, RxPacket packet);
