#include "worker/process_rx_packet.h"

int sf(const RxPacket&) { return -3; }
std::string logPrefix(const RxPacket&) { return {}; }
asio::awaitable<Json> processRxPacket(WorkerContextRef, RxPacket) { co_return Json::object(); }
