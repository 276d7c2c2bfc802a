// The "worker" thread: classifies, decodes and forwards every received frame.
#pragma once

#include "threadproxy/thread_proxy.h"

#include <memory>

// Thread procedure of "worker"; never returns.
void workerMain(std::shared_ptr<ThreadProxy> proxy);
