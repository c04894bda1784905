#pragma once

// JSON text for the service's records: Encode writes, Decode reads (see encode.h, decode.h);
// a record type describes its fields once for both (see record.h).

#include "platform/json/decode.h"
#include "platform/json/encode.h"
#include "platform/json/record.h"
