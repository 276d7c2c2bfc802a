// The real gateway process for console tests: the example configuration on a free loopback port
// (UDP forwarding off), a temporary working folder and the stand-in concentrator; what the
// process holds (descriptors, resident memory) read from /proc; descriptor limits of this process
// and of the child.
#pragma once

#include "support/process.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

class ConsoleGateway {
public:
    using Env = std::map<std::string, std::string>;
    // Starts `tavrin start` with the extra environment.
    explicit ConsoleGateway(Env env = {});
    ConsoleGateway(const ConsoleGateway&) = delete;
    ConsoleGateway& operator=(const ConsoleGateway&) = delete;

    // Waits for the "Listening" line and a first 200 from /health.
    bool waitServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Descriptors the process holds now, and its resident memory in bytes (0 when gone).
    std::size_t openDescriptors();
    std::size_t residentBytes();
    // The fewest descriptors seen over a short while: what the process holds without the
    // connections that are just going away.
    std::size_t settledDescriptors();

    // Waits until `done()` holds, reading the process's output meanwhile (a process whose output
    // nobody reads stops at its next log line once the pipe is full).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    TempDir dir;
    int port = 0;
    std::unique_ptr<RunningProcess> process;
};

// Raises this process's soft descriptor limit to `wanted` (children started later inherit it),
// as far as the hard limit allows; returns the soft limit now in force.
rlim_t raiseDescriptorLimit(rlim_t wanted);

// Sets the soft descriptor limit of a running process (the hard limit stays); false on failure.
bool setDescriptorLimit(pid_t pid, rlim_t soft);

}  // namespace testsupport
