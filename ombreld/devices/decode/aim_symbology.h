#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_AIM_SYMBOLOGY_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_AIM_SYMBOLOGY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// AIM symbology identifiers (ISO/IEC 15424): "]", a code character naming
// the symbology family and a modifier character refining it ("]E0" EAN-13,
// "]C1" GS1-128, "]Q3" GS1 QR Code). Scanners prefix them to the data on
// request (keyboard and serial modes) or send them in fields of their own
// (HID point-of-sale mode).
//
// Thread contract: pure functions; safe from any thread.

namespace ombrel_decode {

// The barcode type code of a scan whose symbology is not known: 0, which the
// service's type table names "NOT APPLICABLE" (and the agent logs so).
constexpr int32_t kUnknownBarcodeType = 0;

// True for a well-formed identifier: exactly three characters, "]", a letter
// (the code character), a letter or digit (the modifier).
bool IsAimIdentifier(std::string_view identifier);

// When `data` starts with a well-formed identifier, returns it (three
// characters); the data proper then starts at data.substr(3). Otherwise
// nullopt and the data is all data.
std::optional<std::string> ParseAimPrefix(std::string_view data);

// The service's barcode type code (the table the agent prints names from)
// for an identifier: the exact identifier when it is known ("]E4" EAN-8,
// "]d2" GS1 DATA MATRIX), else its family ("]E" EAN-13, "]d" DATAMATRIX),
// else kUnknownBarcodeType, also for anything that is not a well-formed
// identifier (an empty text included).
//
// With the scan's `data` (without the identifier), the EAN/UPC identifiers
// that cover several symbologies are told apart by their digits, as the
// table names them: "]E0" with 12 digits, or 13 with a leading 0 (the same
// bars), is UPC-A; with 8 digits UPC-E0 or UPC-E1 by the number system
// digit; "]E3" (with an add-on) with 14/17 digits is UPC-A + 2/5, with 15/18
// EAN-13 + 2/5. Anything else falls back as above.
int32_t BarcodeTypeFromAim(std::string_view identifier, std::string_view data = {});

// For scanners that prefix the identifier to the data (keyboard and serial
// modes, when configured to): removes a well-formed identifier from the start
// of `*data` and returns its type code, judged with the data that remains.
// Without one, `*data` is left as it is and the result is kUnknownBarcodeType.
int32_t TakeAimPrefix(std::string* data);

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_AIM_SYMBOLOGY_H_
