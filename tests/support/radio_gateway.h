// The real gateway executable on the stand-in concentrator, for process tests: a temporary working
// folder with the given configuration, the stand-in listening on a port of its own choice and
// logging every send, frames injected as the stand-in's JSON datagrams, and the transmit log read
// back. Every wait is bounded.
#pragma once

#include "support/process.h"
#include "utils/json.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// examples/global_conf.json with the web console on a free port, no HTTP destination, and one UDP
// destination on 127.0.0.1:`udpPort` (none when 0).
Json exampleRadioGatewayConf(int udpPort = 0);

class RadioGateway {
public:
    // Starts `tavrin start -c <folder>/global_conf.json` with LORAGW_SIM_RX_PORT=0 and
    // LORAGW_SIM_TX_FILE in the folder, plus `env`; returns once the concentrator runs and the
    // worker is ready for frames (or after 10 s, with a test failure).
    explicit RadioGateway(const Json& conf, const std::map<std::string, std::string>& env = {});
    ~RadioGateway();
    RadioGateway(const RadioGateway&) = delete;
    RadioGateway& operator=(const RadioGateway&) = delete;

    // One received frame: the stand-in's JSON object (missing members take its defaults).
    void inject(const Json& frame);
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string out();
    std::string err();
    // The transmit log's lines; waits up to `timeout` until there are at least `n`.
    std::vector<Json> txLines(std::size_t n, std::chrono::milliseconds timeout);
    // Still running, and no error escaped a thread's event loop.
    void expectHealthy();

    TempDir dir;
    const std::string txFile = dir.path + "/tx.jsonl";
    int simPort = 0;
    std::unique_ptr<RunningProcess> process;
};

}  // namespace testsupport
