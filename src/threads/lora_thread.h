// The "lora" thread: owns the concentrator.
#pragma once

#include "threadproxy/thread_proxy.h"

#include <memory>

// Thread procedure of "lora"; never returns.
void loraMain(std::shared_ptr<ThreadProxy> proxy);
