// Small helpers shared by the LoRaWAN tests.
#pragma once

#include "support/error_text.h"
#include "support/lorawan_vectors.h"

using testsupport::hexBytes;
using testsupport::messageOf;
