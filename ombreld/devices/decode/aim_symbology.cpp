#include "ombreld/devices/decode/aim_symbology.h"

namespace ombrel_decode {
namespace {

// Codes of the service's barcode type table (the names the agent logs).
enum BarcodeType : int32_t {
  kCode39 = 1,
  kCodabar = 2,
  kCode128 = 3,
  kDiscrete2Of5 = 4,
  kIata = 5,
  kInterleaved2Of5 = 6,
  kCode93 = 7,
  kUpcA = 8,
  kUpcE0 = 9,
  kEan8 = 10,
  kEan13 = 11,
  kCode11 = 12,
  kCode49 = 13,
  kMsi = 14,
  kEan128 = 15,  // GS1-128
  kUpcE1 = 16,
  kPdf417 = 17,
  kCode16K = 18,
  kCode39FullAscii = 19,
  kIsbt128Concatenated = 33,
  kDataMatrix = 27,
  kQrCode = 28,
  kMaxiCode = 37,
  kAztec = 45,
  kUpcAPlus2 = 72,
  kEan13Plus2 = 75,
  kUpcAPlus5 = 136,
  kEan13Plus5 = 139,
  kAztecRune = 46,
  kGs1DataBar = 48,
  kHanXin = 183,
  kGs1DataMatrix = 193,
  kGs1Qr = 194,
  kDotCode = 196,
};

struct Exact {
  char code;
  char modifier;
  int32_t type;
};

// Identifiers whose modifier names a symbology of its own in the table.
constexpr Exact kExact[] = {
    // Code 39: modifiers 4, 5 and 7 are the full ASCII interpretation.
    {'A', '4', kCode39FullAscii},
    {'A', '5', kCode39FullAscii},
    {'A', '7', kCode39FullAscii},
    // Code 128: 1 is FNC1 in the first position (GS1-128), 4 ISBT 128
    // concatenation.
    {'C', '1', kEan128},
    {'C', '4', kIsbt128Concatenated},
    // EAN/UPC: 4 is EAN-8 (0, 3: EAN-13 and UPC-A/E as 13 digits).
    {'E', '4', kEan8},
    // Data Matrix ECC 200 with FNC1 in the first position (2; 5 with ECI).
    {'d', '2', kGs1DataMatrix},
    {'d', '5', kGs1DataMatrix},
    // QR Code model 2 with FNC1 in the first position (3; 5 with ECI).
    {'Q', '3', kGs1Qr},
    {'Q', '5', kGs1Qr},
    // Aztec runes.
    {'z', 'C', kAztecRune},
};

// The family of each code character that the table has a name for.
int32_t Family(char code) {
  switch (code) {
    case 'A': return kCode39;
    case 'C': return kCode128;
    case 'E': return kEan13;
    case 'F': return kCodabar;
    case 'G': return kCode93;
    case 'H': return kCode11;
    case 'I': return kInterleaved2Of5;
    case 'J': return kDotCode;
    case 'K': return kCode16K;
    case 'L': return kPdf417;
    case 'M': return kMsi;
    case 'Q': return kQrCode;
    case 'R': return kIata;  // straight 2 of 5 with two-bar start/stop
    case 'S': return kDiscrete2Of5;  // straight 2 of 5 with three-bar start/stop
    case 'T': return kCode49;
    case 'U': return kMaxiCode;
    case 'd': return kDataMatrix;
    case 'e': return kGs1DataBar;
    case 'h': return kHanXin;
    case 'z': return kAztec;
    default: return kUnknownBarcodeType;
  }
}

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool IsAimIdentifier(std::string_view identifier) {
  return identifier.size() == 3 && identifier[0] == ']' && IsAsciiAlpha(identifier[1]) &&
         IsAsciiAlnum(identifier[2]);
}

std::optional<std::string> ParseAimPrefix(std::string_view data) {
  if (data.size() < 3 || !IsAimIdentifier(data.substr(0, 3))) return std::nullopt;
  return std::string(data.substr(0, 3));
}

int32_t TakeAimPrefix(std::string* data) {
  const std::optional<std::string> identifier = ParseAimPrefix(*data);
  if (!identifier) return kUnknownBarcodeType;
  data->erase(0, identifier->size());
  return BarcodeTypeFromAim(*identifier, *data);
}

int32_t BarcodeTypeFromAim(std::string_view identifier, std::string_view data) {
  if (!IsAimIdentifier(identifier)) return kUnknownBarcodeType;
  const char code = identifier[1];
  const char modifier = identifier[2];
  if (code == 'E' && AllDigits(data)) {
    const std::size_t digits = data.size();
    if (modifier == '0') {
      if (digits == 12 || (digits == 13 && data[0] == '0')) return kUpcA;
      if (digits == 13) return kEan13;
      if (digits == 8 && data[0] == '0') return kUpcE0;
      if (digits == 8 && data[0] == '1') return kUpcE1;
    } else if (modifier == '3') {
      switch (digits) {
        case 14: return kUpcAPlus2;
        case 17: return kUpcAPlus5;
        case 15: return kEan13Plus2;
        case 18: return kEan13Plus5;
        default: break;
      }
    }
  }
  for (const Exact& exact : kExact) {
    if (exact.code == code && exact.modifier == modifier) return exact.type;
  }
  return Family(code);
}

}  // namespace ombrel_decode
