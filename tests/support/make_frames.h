// LoRaWAN frames built and read by lora-packet (tests/process/lorapacket/make-frames.js), an
// implementation independent of the gateway's, for the process tests.
#pragma once

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Runs make-frames.js with node and these arguments (see the script for its commands); its single
// line of output, and a test failure when it fails.
inline std::string makeFrames(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"node", std::string(TAVRIN_SOURCE_DIR) + "/tests/process/lorapacket/make-frames.js"};
    command.insert(command.end(), args.begin(), args.end());
    const ProcessResult r = runProcess("/usr/bin/env", ProcessOptions{.args = command}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitStatus, 0) << "make-frames.js " << args.at(0) << ": " << r.err
                               << " (its packages come with scripts/install-deps.sh)";
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace testsupport
