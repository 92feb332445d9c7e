#include "runtime/byte_order.h"

// The readers and writers are inline; this unit only proves the header stands on its own.
static_assert(!is_big_endian(), "the byte-order converters assume a little-endian host");
