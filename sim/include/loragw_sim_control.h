// Control hook of the stand-in concentrator library, for the library's own tests and benchmarks
// only. It is not part of the concentrator library's interface: the gateway never calls it, and a
// real library does not have it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Brings the stand-in back to its freshly loaded state: stops its receive thread, forgets queued
// frames, counters and the transmitter state, and reads the LORAGW_SIM_* environment variables
// again. When LORAGW_SIM_RX_PORT is set the receive socket is opened at once; returns the UDP port
// it listens on (useful with LORAGW_SIM_RX_PORT=0), 0 when it does not listen, -1 when the socket
// cannot be opened. With no LORAGW_SIM_* variable set it leaves no thread or socket behind.
int loragw_sim_reset(void);

#ifdef __cplusplus
}
#endif
