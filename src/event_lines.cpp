// Fixes the wording of the agent's log lines and gives them their structured fields. EventOfTag
// and FirmwareEventOfFormat turn a tag or format constant into a LogEvent; the attribute functions
// start a LogFields with the event they are given, AddAssetFields fills it from the Scanner, and
// the same values go to the message's placeholders by position. PublishScanner stops at the fields
// and writes no line. Nothing is kept between calls: the barcode line's lock and switch belong to
// the caller.
#define TAVRIN_LOG_SOURCE_FILE "src/tavrin"

#include "src/event_lines.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "service/service_xml.h"
#include "utils/source_log.h"

namespace {
using spdlog::level::err;
using spdlog::level::info;

// The barcode line, "EVENT:BARCODE:  ASSET INFO: Model = {}; SN = {}; Data:
// {}; BarcodeType: {};", in the pieces between its four values: it is put
// together by hand, as the agent's busiest line, without parsing a format.
const char kBarcodeHead[] = "EVENT:BARCODE:  ASSET INFO: Model = ";
const char kBarcodeSerial[] = "; SN = ";
const char kBarcodeData[] = "; Data: ";
const char kBarcodeType[] = "; BarcodeType: ";
const char kBarcodeEnd[] = ";";
}  // namespace

const char kEnumerateScannersTag[] = "EVENT:ENUMERATE SCANNERS:";
const char kStatisticsTag[] = "EVENT:STATISTICS:";
const char kHealthTag[] = "EVENT:HEALTH:";
const char kDeviceAttachedTag[] = "EVENT:DEVICE ATTACHED:";
const char kDeviceDetachedTag[] = "EVENT:DEVICE DETACHED:";
const char kBarcodeTag[] = "EVENT:BARCODE:";
const char kConfigChangedTag[] = "EVENT:SCANNER CFG CHANGED:";
const char kConfigNameModifiedTag[] = "EVENT:SCANNER CFG NAME MODIFIED:";

// The placeholder order is a contract with the argument lists below: model, serial, configuration
// name, firmware, date, mode. fmt fills by position, so a swap made only here puts values under
// the wrong label.
const char kAssetFormat[] =
    "  ASSET INFO: Model = {}; SN = {}; CFGName = {}; FWver = {}; DOM = {}; Mode = {};";
// Needs its own list of three values: given the six asset values, its third placeholder would show
// config_name as the mode.
const char kHidAssetFormat[] = "  ASSET INFO: Model = {}; SN = {}; Mode = {};";
const char kNoScanners[] = "  No scanners connected.";
const char kAttributeDataHead[] = "  ATTRIBUTE DATA: ";
const char kAttributeDataFailure[] = "  ATTRIBUTE DATA: Unable to retrieve attribute data";
const char kHidFailure[] = "  ATTRIBUTE DATA: Unable to retrieve asset info from HID scanner";
const char kAssetInfoFailure[] = "  ASSET INFO: Unable to retrieve asset Info";
const char kBarcodeFailureFormat[] = "  Failed to get barcode data.( Model = {}; SN = {}; )";
const char kModelSerialFormat[] = "  ASSET INFO: Model = {}; SN = {};";
const char kConfigNameFormat[] =
    "  ASSET INFO: Model = {}; SN = {}; CurrCFGName = {}; PrevCFGName = {};";
const char kFirmwareStartFormat[] = "EVENT:FIRMWARE DOWNLOAD START. Status = {}";
const char kFirmwareProgressFormat[] = "EVENT:FIRMWARE DOWNLOAD PROGRESS = {}";
const char kFirmwareSuccessFormat[] = "EVENT:FIRMWARE DOWNLOAD SUCCESS. Status = {}";
const char kFirmwareFailureFormat[] = "ERROR:FIRMWARE DOWNLOAD FAILED - ERROR {}";

// Compares the whole text, so the bare tag has to be passed: with a message already joined to it
// the result is kNone. The barcode and configuration tags give kNone too.
LogEvent EventOfTag(const std::string& tag) {
  if (tag.empty()) return LogEvent::kStartUpRead;
  if (tag == kStatisticsTag) return LogEvent::kStatistics;
  if (tag == kHealthTag) return LogEvent::kHealth;
  if (tag == kDeviceAttachedTag) return LogEvent::kAttach;
  if (tag == kEnumerateScannersTag) return LogEvent::kEnumerate;
  return LogEvent::kNone;
}

// Expects the format before its value is filled in: "EVENT:FIRMWARE DOWNLOAD PROGRESS = 40" gives
// kNone.
LogEvent FirmwareEventOfFormat(const std::string& format) {
  if (format == kFirmwareStartFormat) return LogEvent::kFirmwareDownloadStart;
  if (format == kFirmwareProgressFormat) return LogEvent::kFirmwareDownloadProgress;
  if (format == kFirmwareSuccessFormat) return LogEvent::kFirmwareDownloadSuccess;
  if (format == kFirmwareFailureFormat) return LogEvent::kFirmwareDownloadFailure;
  return LogEvent::kNone;
}

LogFields& AddAssetFields(LogFields& fields, const Scanner& scanner) {
  return fields.Model(scanner.model_number)
      .Serial(scanner.serial_number)
      .Add("SCANNER_CFG_NAME", scanner.config_name)
      .Add("SCANNER_FIRMWARE", scanner.firmware_version)
      .Add("SCANNER_DOM", scanner.date_of_manufacture)
      .Add("SCANNER_MODE", scanner.type);
}

void LogAttributeReadFailure(LogEvent event, const std::string& failure_format,
                             const Scanner& scanner) {
  LogFields fields(event);
  // The format is a parameter, so fmt::runtime leaves its check to the moment of formatting. A
  // text without placeholders works too, since fmt ignores surplus arguments.
  TAVRIN_LOG_FIELDS(AddAssetFields(fields, scanner), err, "Tavrin::GetAttributeData",
                    fmt::runtime(failure_format), scanner.model_number, scanner.serial_number,
                    scanner.config_name, scanner.firmware_version, scanner.date_of_manufacture,
                    scanner.type);
}

void LogAttributeReadSuccess(LogEvent event, const std::string& success_format,
                             const Scanner& scanner, const std::string& attribute_list,
                             const std::vector<LogAttribute>& listed) {
  LogFields fields(event);
  AddAssetFields(fields, scanner).Attributes(listed.data(), listed.size());
  // attribute_list is the seventh argument, so success_format reaches it only after six other
  // placeholders.
  TAVRIN_LOG_FIELDS(fields, info, "Tavrin::GetAttributeData", fmt::runtime(success_format),
                    scanner.model_number, scanner.serial_number, scanner.config_name,
                    scanner.firmware_version, scanner.date_of_manufacture, scanner.type,
                    attribute_list);
}

void PublishScanner(LogEvent event, const Scanner& scanner) {
  if (!LogStateWanted()) return;
  LogFields fields(event);
  PublishLogFields(AddAssetFields(fields, scanner));
}

void LogBarcodeLine(const BarcodeData& barcode, std::mutex& lock,
                    const std::atomic<bool>& enabled) {
  if (!spdlog::default_logger()->should_log(info)) return;
  const std::string_view pieces[] = {kBarcodeHead,          barcode.model_number,
                                     kBarcodeSerial,        barcode.serial_number,
                                     kBarcodeData,          barcode.decoded_label,
                                     kBarcodeType,          barcode.barcode_type,
                                     kBarcodeEnd};
  // The fixed pieces take 36 + 7 + 8 + 15 + 1 = 67 bytes, which leaves 189 of the 256 on the stack
  // for the four values. Values of 6, 14, 12 and 5 bytes make a line of 104.
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  // On the stack for the usual barcode; a long label takes the heap.
  char stack_text[256];
  std::string heap_text;
  char* text = stack_text;
  // Exactly 256 bytes still fit: no terminating zero is written, because the length travels with
  // the string_view.
  if (size > sizeof stack_text) {
    heap_text.resize(size);
    text = heap_text.data();
  }
  char* at = text;
  for (const std::string_view piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  LogFields fields(LogEvent::kBarcode);
  fields.Model(barcode.model_number)
      .Serial(barcode.serial_number)
      .Add("BARCODE_TYPE", barcode.barcode_type)
      .Add("BARCODE_DATA", barcode.decoded_label);
  // Taken only now, so that measuring, copying and filling the fields never hold up other users of
  // the lock. The switch is read under it: once a caller has cleared enabled while holding the
  // lock, no further barcode line is written.
  std::lock_guard<std::mutex> held(lock);
  if (!enabled) return;
  TAVRIN_LOG_FIELDS_TEXT(fields, info, "Tavrin::LogBarcodeData", std::string_view(text, size));
}
