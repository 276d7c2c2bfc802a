// The "web" thread: the HTTP server of the web console and its live packet feed.
#pragma once

#include "threadproxy/thread_proxy.h"

#include <memory>

// Thread procedure of "web"; never returns.
void webMain(std::shared_ptr<ThreadProxy> proxy);
