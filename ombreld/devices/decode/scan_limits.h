#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_SCAN_LIMITS_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_SCAN_LIMITS_H_

#include <cstddef>

namespace ombrel_decode {

// The largest scan (barcode data bytes) that any decoder delivers: 64 KiB,
// ten times what the densest two-dimensional symbols hold. A scan that grows
// past it (an endless "continued" chain, a stuck key, a serial line without
// terminator) is dropped whole with an error, and the decoder resynchronises
// at the next scan boundary; it is never cut short and delivered.
constexpr std::size_t kMaxScanBytes = 64 * 1024;

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_SCAN_LIMITS_H_
