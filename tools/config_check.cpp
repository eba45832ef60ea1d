/*
 * Checks an agent configuration file and prints one finding per line, with a severity and, where
 * known, a line number. RunConfigCheck reads the arguments and calls CheckConfigurationFile, which
 * loads the file with the agent's own loader and then parses it a second time, so that findings
 * can point at XML nodes. CheckLogElements compares those nodes with the loaded configuration, and
 * CheckLogger goes through the sinks. Everything is written through one Report, whose flags become
 * the exit status. The Report must hold the file's text before the checks run, or findings carry
 * no line number.
 */
#include "tools/config_check.h"

#include "utils/std_regex.h"

#include <fcntl.h>
#include <pwd.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/agent_configuration.h"
#include "host/system_information.h"
#include "pattern/group_pattern.h"
#include "schedule/cron_expression.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

namespace fs = std::filesystem;
using C = SpdLogConfiguration;

// Indexed directly by a sink's level, so there must be an entry for each level that
// ReadSinkSettings can return.
constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warning", "error", "critical"};
// The level of every event line (barcodes, attaches, reads, start and stop).
constexpr int32_t kEventLineLevel = 2;
// spdlog's rotating file sink refuses more older files than this.
constexpr uint32_t kMaxRotatingFiles = 200000;
// Above this many older files, rotations cost the agent noticeably: each one
// renames or probes every name from the oldest down, while every log call
// waits for it.
constexpr uint32_t kManyRotatingFiles = 1000;
// The most upcoming times listed for a schedule; fewer are shown when NextCronTime finds no more.
constexpr int kShownInstants = 3;

// Findings with their place in the file, one line each.
class Report {
 public:
  // Keeps a reference to the stream, not a copy, so the stream must outlive the Report.
  Report(std::string file_name, std::ostream& out) : file_name_(std::move(file_name)), out_(out) {}

  // Line numbers are known only for a UTF-8 file whose text this holds.
  void SetText(std::string text) { text_ = std::move(text); }

  // A note leaves both flags alone, so a file with notes only still counts as clean.
  void Note(const pugi::xml_node& at, const std::string& text) { Write(at, "note", text); }
  void Warning(const pugi::xml_node& at, const std::string& text) {
    Write(at, "warning", text);
    warnings_ = true;
  }
  void Error(const pugi::xml_node& at, const std::string& text) {
    Write(at, "error", text);
    errors_ = true;
  }
  // For errors that have no node, such as a parse error. An offset of -1 leaves the line number
  // out.
  void ErrorAtOffset(std::ptrdiff_t offset, const std::string& text) {
    out_ << file_name_ << LineSuffix(offset) << ": error: " << text << '\n';
    errors_ = true;
  }

  // Errors outrank warnings: a file with both gives kConfigErrors, whatever the order in which
  // they were found.
  int Status() const {
    if (errors_) return kConfigErrors;
    return warnings_ ? kConfigWarnings : kConfigClean;
  }

  // Gives 0 when the line is unknown: a null node is turned into offset -1, which LineOf answers
  // with 0.
  int Line(const pugi::xml_node& node) const { return LineOf(node ? node.offset_debug() : -1); }

 private:
  void Write(const pugi::xml_node& at, const char* severity, const std::string& text) {
    out_ << file_name_ << LineSuffix(at ? at.offset_debug() : -1) << ": " << severity << ": "
         << text << '\n';
  }

  // Counts the newlines before the offset. In "<a>\n<b/>" the name b is at offset 5 with one
  // newline before it, so the result is 2. An offset equal to the text's size is still valid,
  // since a parse error can lie at the very end. The scan starts from the top on each call, which
  // is fine for a handful of findings.
  int LineOf(std::ptrdiff_t offset) const {
    if (offset < 0 || text_.empty() || static_cast<std::size_t>(offset) > text_.size()) return 0;
    int line = 1;
    for (std::ptrdiff_t i = 0; i < offset; ++i) line += text_[static_cast<std::size_t>(i)] == '\n';
    return line;
  }

  // Empty for an unknown line, so that such a finding reads "file: error: ..." with no number in
  // between.
  std::string LineSuffix(std::ptrdiff_t offset) const {
    const int line = LineOf(offset);
    return line > 0 ? ":" + std::to_string(line) : std::string();
  }

  std::string file_name_;
  std::ostream& out_;
  std::string text_;
  bool warnings_ = false;
  bool errors_ = false;
};

// A text in double quotes, with quotes, backslashes and control characters
// escaped so that every finding stays on one line.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Compared as unsigned: where char is signed, the bytes of a UTF-8 sequence are negative and
    // would pass for control characters. This way they are copied unchanged, while a tab becomes
    // \x09.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// " (did you mean "x"?)" when `name` differs from one of `known` only in case.
template <typename Names>
std::string Suggestion(const std::string& name, const Names& known) {
  // An exact match would be suggested too, so this is meant for names that have already failed an
  // exact comparison.
  for (const char* candidate : known) {
    if (Lower(name) == Lower(candidate)) return " (did you mean \"" + std::string(candidate) + "\"?)";
  }
  return std::string();
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string FormatInstant(int64_t instant) {
  // Division truncates towards zero, so times before 1970 need a correction. For instant -1 this
  // gives day 0 and second -1, which become day -1 and second 86399: 1969-12-31T23:59:59Z.
  int64_t days = instant / 86400;
  int64_t seconds = instant % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  days += 719468;
  // Days now count from 0000-03-01, and an era is 400 years or 146097 days. Subtracting 146096
  // first makes the truncating division round down for negative counts. Instant 0 is day 719468,
  // which gives era 4 and day_of_era 135080.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // The three corrections take out the leap days, so that the last day of a leap year does not
  // spill into the next one. For day_of_era 135080 this is (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, which puts the leap day at the end of the year; five months from
  // March on have 153 days. Day of year 306 gives (1530 + 2) / 153 = 10, which is January, and day
  // 306 - 306 + 1 = 1.
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the year that began the March before, so they need one more:
  // 369 + 4 * 400 + 1 = 1970.
  const int64_t year = year_of_era + era * 400 + (month <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// Leaves `text` untouched on failure. An empty file is a success with empty text, because only the
// state of the input stream is tested. Binary mode keeps byte offsets equal to those in the file.
bool ReadWholeFile(const std::string& file_name, std::string& text) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in.is_open()) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  text = content.str();
  return true;
}

// What the agent's loader reads of an attribute id list, and where it stops:
// signed decimal numbers, white space before each, one comma after each.
// Returns the text that the loader leaves unread (empty when it reads all).
std::string UnreadAttributeIds(const std::string& text) {
  // `at` moves only past a complete number and its comma, so on any break it marks the start of
  // what is unread. "1, 2;3" takes 1 and 2 and returns ";3"; "1,,2" stops at the second comma and
  // returns ",2". The comma is optional: "1 2" is read to the end.
  std::size_t at = 0;
  for (;;) {
    std::size_t p = at;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    std::size_t digits = p;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // No digit here: the end of the text, a lone sign or a foreign character. Every pass that goes
    // on has consumed at least one digit, so the loop ends.
    if (end == digits) break;
    errno = 0;
    const long long value = std::strtoll(text.substr(p, end - p).c_str(), nullptr, 10);
    // A number outside 32 bits counts as unread itself: "7,99999999999" returns "99999999999". The
    // errno test catches values that do not even fit a long long.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) break;
    at = end;
    if (at < text.size() && text[at] == ',') ++at;
  }
  // White space alone after the last number is not reported as unread.
  const std::size_t rest = text.find_first_not_of(" \t\n\v\f\r", at);
  return rest == std::string::npos ? std::string() : text.substr(at);
}

// The spellings, in either case, whose meaning is plain. Others still get a value, as pugixml's
// as_bool looks only at the first character: "on" reads as false and "yellow" as true. That is why
// the caller shows the result.
bool KnownBoolean(const std::string& value) {
  static constexpr const char* kWords[] = {"true", "false", "yes", "no", "1", "0"};
  for (const char* word : kWords) {
    if (Lower(value) == word) return true;
  }
  return false;
}

// The kinds whose groups are checked in full; for other kinds CheckGroup only warns that the group
// is ignored.
bool UsesGroups(int kind) {
  return kind == kGetStatistics || kind == kCheckHealth || kind == kOnAgentStartUp ||
         kind == kOnAttach;
}

// These kinds are a subset of those in UsesGroups, so CheckGroup can test for groups first and for
// a schedule later.
bool IsScheduled(int kind) { return kind == kGetStatistics || kind == kCheckHealth; }

// Why `pattern` does not compile as the agent compiles model and serial
// patterns (ECMAScript, case-sensitive); empty when it compiles.
std::string PatternProblem(const std::string& pattern) {
  // std::regex reports a bad pattern only by throwing from its constructor, so the object is built
  // for that alone and dropped.
  try {
    const std::regex compiled(pattern, std::regex::ECMAScript);
    (void)compiled;
    return std::string();
  } catch (const std::regex_error& e) {
    return e.what();
  }
}

// What the second parse found for one kind of log element. `occurrences` is empty when the file
// does not name the kind. `groups` runs on across all occurrences, so that an index into it is
// also an index into the loaded element's groups.
struct KindNodes {
  std::vector<pugi::xml_node> occurrences;
  std::vector<pugi::xml_node> groups;  // in the loader's order
};

// Checks one group in both its forms: `node` gives the place and the raw text,
// config.elements[kind].groups[index] what the loader made of it. `index` counts from 0 and must
// be valid for the loaded groups; the caller sees to that. The label counts from 1.
void CheckGroup(const AgentConfiguration& config, int kind, std::size_t index,
                const pugi::xml_node& node, int64_t now, Report& report) {
  const char* name = AgentConfiguration::kElementNames[kind];
  const std::string label = std::string(name) + " group " + std::to_string(index + 1);
  if (!UsesGroups(kind)) {
    report.Warning(node, label + ": " + name + " does not use groups; <" + node.name() +
                             "> is ignored");
    return;
  }
  const LogGroup& group = config.elements[kind].groups[index];
  // Taken from the node, so that the checks further down see the id list as it is written in the
  // file.
  const std::string ids = node.child_value(AgentConfiguration::kAttributeIdsElement);
  report.Note(node, label + ": model " + Quote(group.model) + ", serial " + Quote(group.serial) +
                        ", attribute ids " + Quote(group.attribute_ids));

  // The name does not decide whether an element is a group, so this is only a warning and the
  // remaining checks still apply.
  if (std::strcmp(node.name(), "group") != 0) {
    report.Warning(node, label + ": <" + std::string(node.name()) +
                             "> is taken as a group (the configuration calls it <group>)");
  }
  static constexpr const char* kGroupAttributes[] = {AgentConfiguration::kModelAttribute,
                                                     AgentConfiguration::kSerialAttribute,
                                                     AgentConfiguration::kScheduleAttribute};
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    const std::string attribute_name = attribute.name();
    bool known = false;
    for (const char* k : kGroupAttributes) known = known || attribute_name == k;
    if (!known) {
      report.Warning(node, label + ": unknown attribute " + Quote(attribute_name) +
                               Suggestion(attribute_name, kGroupAttributes) + " is ignored");
    } else if (!IsScheduled(kind) && attribute_name == AgentConfiguration::kScheduleAttribute) {
      report.Warning(node, label + ": schedule is not used by " + name);
    }
  }

  // The pairs hold references to the group's strings, which live in `config`, so no pattern is
  // copied. Model and serial are handled separately, and each can get its own error.
  for (const auto& [what, pattern] :
       {std::pair<const char*, const std::string&>{"model", group.model},
        std::pair<const char*, const std::string&>{"serial", group.serial}}) {
    const std::string problem = PatternProblem(pattern);
    if (!problem.empty()) {
      report.Error(node, label + ": " + what + " " + Quote(pattern) +
                             " is not a valid regular expression (" + problem +
                             "); the agent logs an error for each scanner instead of reading it");
      continue;
    }
    // An empty pattern has no construct or repetition to look for. Only non-empty patterns that
    // compile reach the two checks below.
    if (pattern.empty()) continue;
    if (GroupPattern(pattern).engine() == GroupPattern::Engine::kBounded) {
      report.Warning(node, label + ": " + what + " " + Quote(pattern) +
                               " uses what only the bounded search takes (back-references, "
                               "look-ahead, \\c, \\u, \\0, POSIX classes, ...): a search "
                               "that needs more than " +
                               std::to_string(kBoundedSearchSteps) +
                               " steps gives up, and the agent logs an error for that scanner "
                               "instead of reading it");
    }
    // Independent of the engine check above, so one pattern can get both warnings.
    if (HasNestedQuantifier(pattern)) {
      report.Warning(node, label + ": " + what + " " + Quote(pattern) +
                               " repeats a group that holds a repetition (as in (a+)+): "
                               "backtracking takes exponential time over such a pattern, so "
                               "where it is not searched in linear time (Windows, the bounded "
                               "search) a long model or serial number makes the search give up");
    }
  }

  // An empty list is no finding for check-health: it goes to the other branch, where
  // UnreadAttributeIds returns an empty text.
  if (ids.empty() && kind != kCheckHealth) {
    report.Warning(node, label + ": no scanner-attribute-ids; this group reads nothing");
  } else {
    const std::string unread = UnreadAttributeIds(ids);
    if (!unread.empty()) {
      report.Warning(node, label + ": scanner-attribute-ids " + Quote(ids) +
                               ": the agent's lines show only the ids before " + Quote(unread));
    }
  }

  // From here on only the schedule is checked, which the other kinds do not use.
  if (!IsScheduled(kind)) return;
  const char* error = nullptr;
  CronExpression expression{};
  // Success shows only in `error` staying null, so it has to be set to null before the call.
  ParseCronExpression(group.schedule.c_str(), &expression, &error);
  if (error != nullptr) {
    report.Error(node, label + ": schedule " + Quote(group.schedule) + " does not parse: " + error);
    return;
  }
  std::string next;
  // Each time found is the starting point of the next search. A negative result ends the list: a
  // schedule with two times left shows two, and one with none leaves `next` empty, which gives the
  // warning below.
  int64_t instant = now;
  for (int i = 0; i < kShownInstants; ++i) {
    instant = NextCronTime(&expression, instant);
    if (instant < 0) break;
    next += (i == 0 ? "" : ", ") + FormatInstant(instant);
  }
  if (next.empty()) {
    report.Warning(node, label + ": schedule " + Quote(group.schedule) + " never fires");
  } else {
    report.Note(node, label + ": schedule " + Quote(group.schedule) + ", next " + next);
  }
}

void CheckLogElements(const pugi::xml_document& document, const AgentConfiguration& config,
                      int64_t now, Report& report) {
  // In pugixml a child of a null node is again a null node, so the chain needs no tests in
  // between. If a level is missing, only the outermost missing one is reported, the loop over
  // log_elements has nothing to do, and each kind is then noted as disabled.
  const pugi::xml_node root = document.child(AgentConfiguration::kConfigElement);
  const pugi::xml_node settings = root.child(AgentConfiguration::kSettingsElement);
  const pugi::xml_node log_elements = settings.child(AgentConfiguration::kLogElementsElement);
  if (!root) {
    report.Warning(document.document_element(),
                   "no <config> element at the top: every log element is disabled and no sink "
                   "is built");
  } else if (!settings) {
    report.Warning(root, "no <settings> in <config>: every log element is disabled and no sink "
                         "is built");
  } else if (!log_elements) {
    report.Warning(settings, "no <log-elements> in <settings>: every log element is disabled");
  }

  // One entry per kind, indexed by the same number as config.elements and kElementNames.
  std::vector<KindNodes> nodes(kLogElementKindCount);
  for (const pugi::xml_node& child : log_elements.children()) {
    // The default parse drops text that is only white space, so the indentation between elements
    // does not get here.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      report.Warning(log_elements, "text in <log-elements> is ignored");
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    int kind = -1;
    for (int k = 0; k < kLogElementKindCount; ++k) {
      if (name == AgentConfiguration::kElementNames[k]) kind = k;
    }
    if (kind < 0) {
      report.Warning(child, "unknown log element " + Quote(name) +
                                Suggestion(name, AgentConfiguration::kElementNames) +
                                " is ignored");
      continue;
    }
    KindNodes& kind_nodes = nodes[kind];
    // Tested before the node is added, so the first occurrence passes silently and each later one
    // refers back to the first.
    if (!kind_nodes.occurrences.empty()) {
      report.Warning(child, name + " appears again (first on line " +
                                std::to_string(report.Line(kind_nodes.occurrences.front())) +
                                "): its enabled and timeout replace the earlier ones, the "
                                "groups of all occurrences are kept");
    }
    kind_nodes.occurrences.push_back(child);

    static constexpr const char* kElementAttributes[] = {AgentConfiguration::kEnabledAttribute,
                                                         AgentConfiguration::kTimeoutAttribute};
    for (const pugi::xml_attribute& attribute : child.attributes()) {
      const std::string attribute_name = attribute.name();
      const std::string value = attribute.value();
      if (attribute_name == AgentConfiguration::kEnabledAttribute) {
        if (!KnownBoolean(value)) {
          report.Warning(child, name + ": enabled " + Quote(value) + " reads as " +
                                    (attribute.as_bool() ? "true" : "false"));
        }
      } else if (attribute_name == AgentConfiguration::kTimeoutAttribute) {
        // The limit concerns this kind alone; a timeout on another kind gives no finding here. A
        // value equal to the limit is accepted.
        if (kind == kOnConfigNameChange && attribute.as_uint() > kMaxConfigNameTimeout) {
          report.Warning(child, name + ": timeout " + Quote(value) + " is limited to " +
                                    std::to_string(kMaxConfigNameTimeout) + " ms");
        }
      } else {
        report.Warning(child, name + ": unknown attribute " + Quote(attribute_name) +
                                  Suggestion(attribute_name, kElementAttributes) + " is ignored");
      }
    }
    for (const pugi::xml_node& grandchild : child.children()) {
      if (grandchild.type() == pugi::node_element) {
        // Every element is taken, whatever its name. Leaving one out would shift all later nodes
        // against the loaded groups, and findings would point at the wrong group.
        kind_nodes.groups.push_back(grandchild);
      } else if (grandchild.type() == pugi::node_pcdata ||
                 grandchild.type() == pugi::node_cdata) {
        report.Warning(child, name + ": text " + Quote(grandchild.value()) + " is ignored");
      }
    }
  }

  // Worked out before the loop over the kinds, so that the on-config-name-change check does not
  // depend on the order of the kinds. One check-health schedule that parses is enough.
  bool health_schedules = false;
  for (const LogGroup& group : config.elements[kCheckHealth].groups) {
    const char* error = nullptr;
    CronExpression expression{};
    ParseCronExpression(group.schedule.c_str(), &expression, &error);
    health_schedules = health_schedules || error == nullptr;
  }

  // The second pass goes by kind and not by place in the file, so that each kind gets a summary,
  // including those the file leaves out.
  for (int kind = 0; kind < kLogElementKindCount; ++kind) {
    const char* name = AgentConfiguration::kElementNames[kind];
    const LogElement& element = config.elements[kind];
    const KindNodes& kind_nodes = nodes[kind];
    if (kind_nodes.occurrences.empty()) {
      report.Note(log_elements, std::string(name) + ": disabled (not in the file)");
      continue;
    }
    std::string summary = std::string(name) + ": " + (element.enabled ? "enabled" : "disabled");
    if (kind == kOnConfigNameChange) summary += ", timeout " + std::to_string(element.timeout) + " ms";
    if (UsesGroups(kind)) {
      summary += ", " + std::to_string(element.groups.size()) +
                 (element.groups.size() == 1 ? " group" : " groups");
    }
    // Placed at the last occurrence, because its enabled and timeout are the ones in force.
    report.Note(kind_nodes.occurrences.back(), summary);
    if (kind == kOnAttach && element.enabled) {
      const bool catch_all =
          std::any_of(element.groups.begin(), element.groups.end(), [](const LogGroup& group) {
            // All three conditions count: empty patterns without attribute ids do not make a group
            // that logs every attach.
            return group.model.empty() && group.serial.empty() && !group.attribute_ids.empty();
          });
      if (!catch_all) {
        report.Note(kind_nodes.occurrences.back(),
                    std::string(name) +
                        ": an attach of a scanner that no group selects writes no line (its "
                        "detach is still logged); a group with empty model and serial and "
                        "attribute ids logs every attach");
      }
    }
    if (kind == kOnConfigNameChange && element.enabled && !health_schedules) {
      report.Warning(kind_nodes.occurrences.back(),
                     std::string(name) +
                         ": runs only after check-health schedules, and there is none");
    }
    // The loader and this walk see the same element children in the same
    // order; the guard only protects against a file changed in between.
    for (std::size_t i = 0; i < kind_nodes.groups.size() && i < element.groups.size(); ++i) {
      CheckGroup(config, kind, i, kind_nodes.groups[i], now, report);
    }
  }
}

// Where the sink's file lands: relative names from the configuration file's
// directory, which is the agent's working directory when the file is in use.
fs::path ResolveLogFile(const std::string& config_file_name, const std::string& full_file_name) {
  // With the configuration in /etc/x/c.xml, "logs/a.log" becomes /etc/x/logs/a.log. If the
  // configuration file is given as a bare name, its parent path is empty and the result stays
  // relative to the current directory.
  fs::path file(full_file_name);
  if (file.is_absolute()) return file;
  return fs::path(config_file_name).parent_path() / file;
}

// Empty when a new file can be made in `directory` (tried with a file of a
// name of our own, removed again); otherwise why not.
std::string CannotCreateIn(const fs::path& directory) {
  // Creating a file for real also shows what permission bits do not, such as a read-only file
  // system. `ec` only keeps a failed removal from throwing; it is not reported.
  std::error_code ec;
  std::random_device random;
  const fs::path probe = directory / (".tavrin-check-" + std::to_string(random()));
  // "x": never touch a file that happens to have the probe's name.
  std::FILE* created = std::fopen(probe.string().c_str(), "wx");
  if (created == nullptr) {
    return "cannot write in " + Quote(directory.string()) + ": " + std::strerror(errno);
  }
  std::fclose(created);
  fs::remove(probe, ec);
  return std::string();
}

// Empty when the agent can create (if need be) and write `file`; otherwise
// what stands in the way.
std::string LogFileProblem(const fs::path& file) {
  std::error_code ec;
  const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // spdlog creates missing directories: the nearest existing one must be writable.
  fs::path existing = directory;
  // Climbs until something exists. For /var/log/a/b/t.log, where only /var/log is there, it goes
  // from /var/log/a/b over /var/log/a to /var/log. The comparison with the parent ends the loop at
  // "/" or ".", which are their own parents here.
  while (!fs::exists(existing, ec)) {
    const fs::path parent = existing.has_parent_path() ? existing.parent_path() : fs::path(".");
    if (parent == existing) break;
    existing = parent;
  }
  // The nearest existing name can be a plain file, under which no directory can be made.
  if (!fs::is_directory(existing, ec)) {
    return Quote(existing.string()) + " is not a directory";
  }
  // Needed even when the log file is already there, because a rotation makes new names in the
  // directory.
  const std::string cannot_create = CannotCreateIn(existing);
  if (!cannot_create.empty()) return cannot_create;

  // One open, no test beforehand (tavrin-check often runs as root): a name
  // that is missing is created by the agent later, and nothing is created
  // here; a symbolic link is not followed (someone who can write in the
  // directory could point it at any file), and a FIFO does not block.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                           O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the messages makes calls that may change errno.
    const int error = errno;
    // A missing file is no problem, as the directory has just taken a new one.
    if (error == ENOENT) return std::string();
    if (error == EISDIR) return Quote(file.string()) + " is a directory";
    if (error == ELOOP) {
      return Quote(file.string()) + " is a symbolic link, which is not followed: make the log "
                                    "file a regular file";
    }
    // This error comes from O_NONBLOCK: opening such a FIFO for writing would otherwise wait for a
    // reader.
    if (error == ENXIO) return Quote(file.string()) + " is a FIFO without a reader";
    return "cannot write " + Quote(file.string()) + ": " + std::strerror(error);
  }
  struct stat status {};
  // Asks the open descriptor and not the name, so the answer is about the very file that was
  // opened. A device, or a FIFO that has a reader, passes the open and is caught here.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (!regular) return Quote(file.string()) + " is not a regular file";
  return std::string();
}

// How a file sink rotates, for its note: ", file F, at most N bytes a file,
// M older files".
std::string RotatedFileText(const SinkSettings& settings) {
  return ", file " + Quote(settings.full_file_name) + ", at most " +
         std::to_string(settings.max_file_size) + " bytes a file, " +
         std::to_string(settings.max_file_count) + " older " +
         (settings.max_file_count == 1 ? "file" : "files");
}

// The rotation limits of a file sink (the rotating and the JSON-lines sinks
// both rotate through spdlog): false when spdlog refuses the count and the
// sink is left out.
bool CheckRotation(const pugi::xml_node& sink, const std::string& label,
                   uint32_t max_file_count, Report& report) {
  // Both limits are inclusive: 200000 passes with the second warning only, 200001 is refused, and
  // 1000 gives no warning.
  if (max_file_count > kMaxRotatingFiles) {
    report.Warning(sink, label + ": max_file_count " + std::to_string(max_file_count) +
                             " is above " + std::to_string(kMaxRotatingFiles) +
                             ", which spdlog refuses: the sink is left out");
    return false;
  }
  if (max_file_count > kManyRotatingFiles) {
    report.Warning(sink, label + ": max_file_count " + std::to_string(max_file_count) +
                             " is very large: every rotation probes that many file names "
                             "while logging waits (keep it at most " +
                             std::to_string(kManyRotatingFiles) + ")");
  }
  return true;
}

// Whether the agent can write the sink's file, and whether an earlier sink
// writes it too.
void CheckLogFile(const pugi::xml_node& sink, const std::string& label,
                  const std::string& config_file_name, const std::string& full_file_name,
                  int index, std::map<std::string, int>& files, Report& report) {
  const fs::path file = ResolveLogFile(config_file_name, full_file_name);
  // A problem here is only a warning, and the sink still counts as built, unlike after a failed
  // CheckRotation.
  const std::string problem = LogFileProblem(file);
  if (!problem.empty()) {
    report.Warning(sink, label + ": log file " + Quote(file.string()) + ": " + problem);
  }
  std::error_code ec;
  // Brings different spellings of one file to the same key: "logs/../t.log" and "t.log" match, and
  // links in the existing part are resolved. If that fails, the path is only tidied as text.
  fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) key = file.lexically_normal();
  // emplace does not replace an existing entry, so `earlier` is the first sink with this file, and
  // a third one is also referred to the first.
  const auto [earlier, inserted] = files.emplace(key.string(), index);
  if (!inserted) {
    report.Warning(sink, label + ": writes the same file as sink " +
                             std::to_string(earlier->second) +
                             "; their rotations would overwrite each other");
  }
}

// The metrics file's directory must exist (the sink does not create it, as
// the text-file collector owns it) and take a new file beside the old one.
std::string MetricsFileProblem(const fs::path& file) {
  // Unlike LogFileProblem, this does not climb to an existing parent, since a missing directory is
  // itself the problem. The caller leaves the sink out on any text returned.
  std::error_code ec;
  const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(directory, ec)) {
    return Quote(directory.string()) +
           " is not a directory: the sink is left out (the agent does not create it)";
  }
  const std::string cannot_create = CannotCreateIn(directory);
  if (!cannot_create.empty()) return cannot_create + ": the sink is left out";
  if (fs::is_directory(file, ec)) return Quote(file.string()) + " is a directory";
  return std::string();
}

// Empty when only the agent (and root) can change what is in the metrics
// directory; otherwise who else can. Another writer could delete or forge
// the metrics, or plant a link where the agent's file is; and a directory
// that root's collectors also write into would let the agent's account
// turn their next run against any file. The agent is the account "tavrin"
// or, where there is none, whoever runs this check. The group bits stand
// for an access list's widest grant too, so an ACL entry shows up here.
std::string MetricsDirectoryOpenToOthers(const fs::path& directory) {
  struct stat status {};
  // A directory that cannot be examined gives no finding here; the caller has already run
  // MetricsFileProblem, which reports a missing one.
  if (::stat(directory.c_str(), &status) != 0) return std::string();
  std::vector<std::string> others;
  const passwd* agent = ::getpwnam("tavrin");
  // Copied out before getpwuid is called below, because both calls may return the same static
  // storage.
  const uid_t agent_uid = agent != nullptr ? agent->pw_uid : ::geteuid();
  // Root is not listed as another writer, since it can change the directory whoever owns it.
  if (status.st_uid != 0 && status.st_uid != agent_uid) {
    const passwd* owner = ::getpwuid(status.st_uid);
    others.push_back("its owner " + (owner != nullptr ? Quote(owner->pw_name)
                                                       : std::to_string(status.st_uid)));
  }
  if ((status.st_mode & S_IWGRP) != 0) others.push_back("its group (or an access list entry)");
  if ((status.st_mode & S_IWOTH) != 0) others.push_back("every user");
  if (others.empty()) return std::string();
  std::string who;
  for (std::size_t i = 0; i < others.size(); ++i) {
    // Joins the list as in "a, b and c": nothing before the first, " and " before the last, a
    // comma before those in between. Two entries give "a and b".
    who += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + others[i];
  }
  return Quote(directory.string()) + " can be written by " + who +
         ", not only by the agent: give the metrics file a directory of the agent's own "
         "(the unit's /var/lib/tavrin/metrics)";
}

// Serves to turn a facility's number back into a name for the note, by asking SyslogFacilityCode
// for the code of each.
constexpr const char* kFacilityNames[] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",
    "news",   "uucp",   "cron",   "authpriv", "ftp",  "local0", "local1",
    "local2", "local3", "local4", "local5", "local6", "local7"};

// The property keys that apply to a sink type, ending with a null; null for
// an unknown type.
const char* const* KeysOf(const std::string& type) {
  // The arrays are static, so the returned pointer stays valid. Their lengths differ, and the
  // caller finds the end only by the null, which must stay last. A new sink type needs a list
  // here, an entry in kSinkTypes and a branch of its own in CheckLogger.
  static constexpr const char* kRotating[] = {C::kLogFileNameKey, C::kLogFilePathKey,
                                              C::kLogPatternKey,  C::kLogLevelKey,
                                              C::kMaxFileSizeKey, C::kMaxFileCountKey, nullptr};
  static constexpr const char* kConsole[] = {C::kLogPatternKey, C::kLogLevelKey, nullptr};
  static constexpr const char* kJournal[] = {C::kLogPatternKey, C::kLogLevelKey,
                                             C::kJournalSocketKey, nullptr};
  static constexpr const char* kSyslog[] = {C::kLogPatternKey, C::kLogLevelKey,
                                            C::kSyslogIdentKey, C::kSyslogFacilityKey, nullptr};
  static constexpr const char* kJson[] = {C::kLogFileNameKey, C::kLogFilePathKey,
                                          C::kLogLevelKey,    C::kMaxFileSizeKey,
                                          C::kMaxFileCountKey, nullptr};
  if (type == C::kRotatingFileSinkType) return kRotating;
  if (type == C::kStdoutColorSinkType) return kConsole;
  if (type == C::kJournaldSinkType) return kJournal;
  if (type == C::kSyslogSinkType) return kSyslog;
  if (type == C::kJsonFileSinkType) return kJson;
  static constexpr const char* kMetrics[] = {C::kLogFileNameKey, C::kLogFilePathKey,
                                             C::kLogLevelKey, nullptr};
  if (type == C::kPrometheusFileSinkType) return kMetrics;
  return nullptr;
}

void CheckLogger(const pugi::xml_document& document, const std::string& file_name,
                 SystemInformation& system_information, Report& report) {
  // Missing elements give null nodes all the way down; the loop then finds no sink, and the
  // warning at the end covers it.
  const pugi::xml_node spd_log =
      document.child(C::kConfigElement).child(C::kSettingsElement).child(C::kSpdLogElement);
  const pugi::xml_node sinks = spd_log.child(C::kSinksElement);
  static constexpr const char* kSinkKeys[] = {
      C::kLogFileNameKey,   C::kLogFilePathKey,    C::kLogPatternKey,    C::kLogLevelKey,
      C::kMaxFileSizeKey,   C::kMaxFileCountKey,   C::kSyslogIdentKey,   C::kSyslogFacilityKey,
      C::kJournalSocketKey};
  static constexpr const char* kSinkTypes[] = {C::kRotatingFileSinkType, C::kStdoutColorSinkType,
                                               C::kJournaldSinkType,     C::kSyslogSinkType,
                                               C::kJsonFileSinkType,
                                               C::kPrometheusFileSinkType};
  static constexpr const char* kSinkElements[] = {C::kSinkElement};
  static constexpr const char* kPropertyElements[] = {C::kPropertyElement};

  // Counts the sinks that the agent can build. A branch adds its sink first and takes it off again
  // when a check shows that it is left out.
  int built = 0;
  int index = 0;
  int syslog_sinks = 0;
  std::map<std::string, int> files;  // resolved file -> sink number
  for (const pugi::xml_node& child : sinks.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string child_name = child.name();
    if (child_name != C::kSinkElement) {
      report.Warning(child, "<" + child_name + "> in <sinks> is ignored" +
                                Suggestion(child_name, kSinkElements));
      continue;
    }
    // Counts <sink> elements only, from 1, including those of an unknown type, so a label gives
    // the place among the sinks in the file.
    const std::string label = "sink " + std::to_string(++index);
    // ReadSinkSettings also lists the keys, levels and facilities it ignored; the loops below turn
    // those lists into findings.
    const SinkSettings settings = ReadSinkSettings(child, system_information);
    for (const pugi::xml_node& property : child.children()) {
      const std::string property_name = property.name();
      if (property.type() == pugi::node_element && property_name != C::kPropertyElement) {
        report.Warning(property, label + ": <" + property_name + "> is ignored" +
                                     Suggestion(property_name, kPropertyElements));
      }
    }
    for (const std::string& key : settings.ignored_keys) {
      report.Warning(child, label + ": unknown property key " + Quote(key) +
                                Suggestion(key, kSinkKeys) + " is ignored");
    }
    for (const std::string& level : settings.ignored_levels) {
      report.Warning(child, label + ": log_level " + Quote(level) +
                                " is not 0 to 5 and is ignored");
    }
    for (const std::string& facility : settings.ignored_facilities) {
      report.Warning(child, label + ": syslog_facility " + Quote(facility) +
                                " names no facility (user, daemon, local0 to local7, ...) and is "
                                "ignored");
    }
    // Null for an unknown type, which has no list to compare with and gets its own warning in the
    // last branch.
    const char* const* applicable = KeysOf(settings.type);
    if (applicable != nullptr) {
      for (const pugi::xml_node& property : child.children(C::kPropertyElement)) {
        const std::string key = property.attribute(C::kKeyAttribute).value();
        bool known = false;
        for (const char* k : kSinkKeys) known = known || key == k;
        bool applies = false;
        for (const char* const* k = applicable; *k != nullptr; ++k) applies = applies || key == *k;
        // Unknown keys were already reported from ignored_keys; testing `known` keeps them from
        // being reported twice.
        if (known && !applies) {
          report.Warning(property, label + ": " + key + " does not apply to " + settings.type +
                                       " and is ignored");
        }
      }
    }

    const std::string level = std::to_string(settings.level) + " (" +
                              kLevelNames[settings.level] + ")";
    // Every event line is at info: a stored sink above it keeps only the
    // agent's own warnings and errors, which an administrator who set up a
    // log store rarely wants. The console sink is for a person watching
    // `tavrin -s`, where warnings only are a fair choice.
    const bool stores_lines = settings.type == C::kRotatingFileSinkType ||
                              settings.type == C::kJsonFileSinkType ||
                              settings.type == C::kJournaldSinkType ||
                              settings.type == C::kSyslogSinkType;
    // Level 2 passes and level 3 gets the warning. Console and metrics sinks are left out of this
    // check.
    if (stores_lines && settings.level > kEventLineLevel) {
      report.Warning(child, label + ": level " + level +
                                " lets no event line through (every event line is at level 2, "
                                "info): set log_level to 2 to log the events");
    }
    if (settings.type == C::kRotatingFileSinkType) {
      ++built;
      report.Note(child, label + ": " + settings.type + RotatedFileText(settings) + ", level " +
                             level + ", pattern " + Quote(settings.pattern));
      // The note comes first, so the settings are shown even for a sink that is then left out.
      // Skipping CheckLogFile keeps such a sink from claiming its file in `files`.
      if (!CheckRotation(child, label, settings.max_file_count, report)) {
        --built;
        continue;
      }
      CheckLogFile(child, label, file_name, settings.full_file_name, index, files, report);
    } else if (settings.type == C::kStdoutColorSinkType) {
      ++built;
      report.Note(child, label + ": " + settings.type + ", level " + level + ", pattern " +
                             Quote(settings.pattern));
    } else if (settings.type == C::kJournaldSinkType) {
      ++built;
      report.Note(child, label + ": " + settings.type + ", socket " +
                             Quote(settings.journal_socket) + ", level " + level +
                             ", MESSAGE pattern " + Quote(settings.pattern) +
                             ", with the events' fields");
      std::error_code ec;
      // This holds only for the moment of the check, so the sink still counts as built.
      if (!fs::exists(settings.journal_socket, ec)) {
        report.Warning(child, label + ": no journal listens at " +
                                  Quote(settings.journal_socket) +
                                  " now: lines are dropped until one does");
      }
    } else if (settings.type == C::kSyslogSinkType) {
      ++built;
      std::string facility = std::to_string(settings.syslog_facility);
      // If no name has this code, the number itself is shown.
      for (const char* name : kFacilityNames) {
        if (SyslogFacilityCode(name) == settings.syslog_facility) facility = name;
      }
      report.Note(child, label + ": " + settings.type + ", identifier " +
                             Quote(settings.syslog_ident) + ", facility " + facility + ", level " +
                             level + ", pattern " + Quote(settings.pattern));
      // Equality and not "at least" gives the warning once, at the second sink, even when there is
      // a third.
      if (++syslog_sinks == 2) {
        report.Warning(child, label + ": a second syslog sink: syslog keeps one identifier and "
                                      "facility per process, the last sink's for both");
      }
    } else if (settings.type == C::kJsonFileSinkType) {
      ++built;
      report.Note(child, label + ": " + settings.type + RotatedFileText(settings) + ", level " +
                             level + ", one JSON object per line with the events' fields");
      if (!CheckRotation(child, label, settings.max_file_count, report)) {
        --built;
        continue;
      }
      CheckLogFile(child, label, file_name, settings.full_file_name, index, files, report);
    } else if (settings.type == C::kPrometheusFileSinkType) {
      ++built;
      report.Note(child, label + ": " + settings.type + ", file " +
                             Quote(settings.full_file_name) + ", level " + level +
                             ", fleet metrics from the events' fields, replaced atomically");
      // Relative names start from the configuration file's directory, as for log files.
      const fs::path file = ResolveLogFile(file_name, settings.full_file_name);
      const std::string problem = MetricsFileProblem(file);
      if (!problem.empty()) {
        report.Warning(child, label + ": metrics file " + Quote(file.string()) + ": " + problem);
        --built;
        continue;
      }
      // A bare file name has no parent path, so "." stands for its directory, as in
      // MetricsFileProblem.
      const std::string open_to_others = MetricsDirectoryOpenToOthers(
          file.has_parent_path() ? file.parent_path() : fs::path("."));
      if (!open_to_others.empty()) {
        report.Warning(child, label + ": metrics directory " + open_to_others);
      }
      // The comparison is case-sensitive, so "a.PROM" gets the warning. So does a file named just
      // ".prom", whose extension is empty.
      if (file.extension() != ".prom") {
        report.Warning(child, label + ": " + Quote(file.filename().string()) +
                                  " does not end in .prom: node_exporter and windows_exporter "
                                  "read only *.prom files");
      }
      std::error_code ec;
      // Uses the same key and the same map as CheckLogFile, so a metrics file that is also some
      // sink's log file is found, whichever comes first.
      fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
      if (ec) key = file.lexically_normal();
      const auto [earlier, inserted] = files.emplace(key.string(), index);
      if (!inserted) {
        report.Warning(child, label + ": writes the same file as sink " +
                                  std::to_string(earlier->second));
      }
    } else {
      report.Warning(child, label + ": unknown sink type " + Quote(settings.type) +
                                Suggestion(settings.type, kSinkTypes) + ": no sink is built");
    }
  }
  // Points at the deepest element that exists: <sinks>, else <spd_log>, else no line at all.
  if (built == 0) {
    report.Warning(sinks ? sinks : spd_log ? spd_log : pugi::xml_node(),
                   "no usable sink: logging is disabled (the agent only warns \"Logging is "
                   "disabled in the configuration file (" + file_name + ").\")");
  }
}

}  // namespace

// Works in two stages. If the agent's loader refuses the file, only the reason is looked for and
// nothing else is checked. If it loads, the file is read again for its nodes, and both forms go
// through the checks. Findings go to `out` as they are found, and the result is the Report's
// status. `now` is the time from which schedules are worked out.
int CheckConfigurationFile(const std::string& file_name, int64_t now,
                           SystemInformation& system_information, std::ostream& out) {
  Report report(file_name, out);

  AgentConfiguration config;
  try {
    config.Load(file_name);
  } catch (const std::exception& e) {
    report.ErrorAtOffset(-1, e.what());
    // Say why, as far as can be told.
    std::string text;
    std::error_code ec;
    const fs::file_status status = fs::status(file_name, ec);
    // The order of these tests matters. The file type comes before any reading, since opening a
    // FIFO could block, and the size comes before ReadWholeFile, so that an oversized file is not
    // taken into memory.
    if (fs::is_directory(status)) {
      report.ErrorAtOffset(-1, "is a directory");
    } else if (fs::exists(status) && !fs::is_regular_file(status)) {
      report.ErrorAtOffset(-1, "is not a regular file (only regular files are read)");
    } else if (fs::is_regular_file(status) && fs::file_size(file_name, ec) > kMaxConfigFileBytes) {
      report.ErrorAtOffset(-1, "is larger than " + std::to_string(kMaxConfigFileBytes) +
                                   " bytes, the most that is read");
    } else if (!ReadWholeFile(file_name, text)) {
      report.ErrorAtOffset(-1, std::string("cannot be read: ") + std::strerror(errno));
    } else {
      pugi::xml_document document;
      const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
      // Set before the error is written, or its offset would give no line. For other encodings
      // pugixml converts the text, and offsets into the converted text do not fit the file's
      // bytes.
      if (parsed.encoding == pugi::encoding_utf8) report.SetText(text);
      // If the text parses after all, the loader's own message above is the only error.
      if (!parsed) report.ErrorAtOffset(parsed.offset, std::string("XML: ") + parsed.description());
    }
    return report.Status();
  }

  std::string text;
  pugi::xml_document document;
  // The file can change between the loader's read and this one, so a failure here is reported as a
  // change and not as a fault in the file.
  if (!ReadConfigFile(file_name, text)) {
    report.ErrorAtOffset(-1, "changed while being checked: cannot be read any more");
    return report.Status();
  }
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) {
    report.ErrorAtOffset(-1, "changed while being checked: no longer well-formed XML");
    return report.Status();
  }
  // The text can be moved away because load_buffer parses a copy of its own.
  if (parsed.encoding == pugi::encoding_utf8) report.SetText(std::move(text));

  // The two checks do not depend on each other; their order only sets the order of the findings.
  CheckLogElements(document, config, now, report);
  CheckLogger(document, file_name, system_information, report);
  return report.Status();
}

// Runs the whole check into a string and keeps the lines of severity error, in the order found.
// The result is empty when there are only notes and warnings.
std::vector<std::string> ConfigurationErrors(const std::string& file_name, int64_t now,
                                             SystemInformation& system_information) {
  std::ostringstream findings;
  std::vector<std::string> errors;
  if (CheckConfigurationFile(file_name, now, system_information, findings) != kConfigErrors) {
    return errors;
  }
  std::istringstream lines(findings.str());
  for (std::string line; std::getline(lines, line);) {
    // Works line by line because each finding is written as a single line with its severity
    // between colons.
    if (line.find(": error: ") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

// Options and the file name may come in any order. A usage error returns kConfigUsage with a
// message on `err`, before any file is read. Without a file name the default C::kConfigFileName is
// checked, and without --from the caller's `now` applies.
int RunConfigCheck(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                   std::ostream& err) {
  std::string file_name = C::kConfigFileName;
  bool have_file = false;
  bool accept_warnings = false;
  bool errors_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string from;
    if (arg == "--accept-warnings") {
      accept_warnings = true;
      continue;
    }
    if (arg == "--errors-only") {
      errors_only = true;
      continue;
    }
    if (arg == "--from") {
      // Tested before the index moves on, so that "--from" as the last argument does not read past
      // the end.
      if (i + 1 == args.size()) {
        err << "tavrin-check: option '--from' needs a value\n";
        return kConfigUsage;
      }
      from = args[++i];
    } else if (arg.rfind("--from=", 0) == 0) {
      // 7 is the length of "--from=". An empty rest is refused further down.
      from = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "tavrin-check: unrecognized option '" << arg
          << "'\nTry 'tavrin-check --help' for more information.\n";
      return kConfigUsage;
    } else if (have_file) {
      err << "tavrin-check: only one FILE may be given ('" << file_name << "', '" << arg
          << "')\n";
      return kConfigUsage;
    } else {
      file_name = arg;
      have_file = true;
      // Only the two forms of --from go on to the number below; every other branch has continued
      // or returned.
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(from.c_str(), &end, 10);
    // The empty text needs its own test, because strtoll then leaves `end` at the terminating
    // null, as after a good number. "12x" stops at the x and is refused. Negative values are
    // accepted and mean times before 1970.
    if (from.empty() || *end != '\0' || errno == ERANGE) {
      err << "tavrin-check: '--from' needs seconds since 1970-01-01T00:00:00Z, not '" << from
          << "'\n";
      return kConfigUsage;
    }
    // With several --from options the last one counts.
    now = value;
  }
  const std::unique_ptr<SystemInformation> system_information = CreateSystemInformation();
  if (!errors_only) {
    const int status = CheckConfigurationFile(file_name, now, *system_information, out);
    // Accepting warnings changes only the exit status; the findings are printed all the same, and
    // errors still give their own status.
    return accept_warnings && status == kConfigWarnings ? kConfigClean : status;
  }
  // Here --accept-warnings makes no difference, since warnings are neither printed nor part of the
  // status.
  const std::vector<std::string> errors = ConfigurationErrors(file_name, now, *system_information);
  for (const std::string& line : errors) out << line << '\n';
  return errors.empty() ? kConfigClean : kConfigErrors;
}
