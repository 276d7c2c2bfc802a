#include "start.h"

#include "utils/errors.h"

#include <fstream>
#include <sstream>

[[noreturn]] void start(const std::string& confPath) {
    std::ifstream in(confPath, std::ios::binary);
    if (!in) throw ValueError("cannot read global_conf.json");
    throw ValueError("not built yet");
}
