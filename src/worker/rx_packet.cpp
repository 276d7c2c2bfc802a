#include "worker/rx_packet.h"

RxPacket toRxPacket(WorkerContext&, const lgw_pkt_rx_s&) { return RxPacket{}; }
