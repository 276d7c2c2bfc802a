#include "worker/udp_packet.h"

Bytes udpEncode(const ForwardConf&, const lgw_pkt_rx_s&) { return {}; }
Bytes udpEncode(const ForwardConf&, const lgw_pkt_rx_s&, uint16_t) { return {}; }
std::string rxpkJson(const lgw_pkt_rx_s&) { return {}; }
