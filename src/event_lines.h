#ifndef TAVRIN_SRC_EVENT_LINES_H_
#define TAVRIN_SRC_EVENT_LINES_H_

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/scanner.h"
#include "utils/log_fields.h"

struct BarcodeData;

// The agent's log lines: their fixed texts, the event tags that start them,
// and the structured fields (LogFields) bound to each, so that what a line
// reports is decided in one place for every sink.

// Event tags: a line that starts with one is the tag joined with a text that
// begins with two blanks.
extern const char kEnumerateScannersTag[];
extern const char kStatisticsTag[];
extern const char kHealthTag[];
extern const char kDeviceAttachedTag[];
extern const char kDeviceDetachedTag[];
extern const char kBarcodeTag[];
extern const char kConfigChangedTag[];
extern const char kConfigNameModifiedTag[];

// Message texts (formats take their values through fmt).
extern const char kAssetFormat[];
extern const char kHidAssetFormat[];
extern const char kNoScanners[];
extern const char kAttributeDataHead[];
extern const char kAttributeDataFailure[];
extern const char kHidFailure[];
extern const char kAssetInfoFailure[];
extern const char kBarcodeFailureFormat[];
extern const char kModelSerialFormat[];
extern const char kConfigNameFormat[];
extern const char kFirmwareStartFormat[];
extern const char kFirmwareProgressFormat[];
extern const char kFirmwareSuccessFormat[];
extern const char kFirmwareFailureFormat[];

// The event that a line with this tag reports, for the structured sinks.
LogEvent EventOfTag(const std::string& tag);

// The event of a firmware line with this format.
LogEvent FirmwareEventOfFormat(const std::string& format);

// The fields of a line that shows a scanner's asset information.
LogFields& AddAssetFields(LogFields& fields, const Scanner& scanner);

// The line of an attribute read that failed for `scanner`: `failure_format`
// takes the six asset values.
void LogAttributeReadFailure(LogEvent event, const std::string& failure_format,
                             const Scanner& scanner);

// The line of an attribute read of `scanner`: `success_format` takes the six
// asset values and `attribute_list`; `listed` are the same attributes as fields.
void LogAttributeReadSuccess(LogEvent event, const std::string& success_format,
                             const Scanner& scanner, const std::string& attribute_list,
                             const std::vector<LogAttribute>& listed);

// Hands a scanner's asset fields to the sinks that keep state, without a
// line: `event` is kInventory for a scanner of the start-up listing, kAttach
// for one attached (once per attach, however many lines its groups write).
void PublishScanner(LogEvent event, const Scanner& scanner);

// The info line of a barcode with data, "EVENT:BARCODE:  ASSET INFO: Model =
// {}; SN = {}; Data: {}; BarcodeType: {};", put together before `lock` is
// taken and written while it is held, if `enabled` still holds then.
// Nothing when the logger drops info.
void LogBarcodeLine(const BarcodeData& barcode, std::mutex& lock,
                    const std::atomic<bool>& enabled);

#endif  // TAVRIN_SRC_EVENT_LINES_H_
