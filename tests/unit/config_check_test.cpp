/*
 * Runs the configuration checker on small XML files in a directory that belongs to the running
 * test, and compares the status and the printed findings with tables of expected ones. The fixture
 * builds a whole document from log elements and sinks, writes it to disk, and passes the path to
 * CheckConfigurationFile with fixed host names and a fixed time. The report lands in a stream that
 * is emptied before the next check, so assertions on it must come before that check. Later tests
 * go through RunConfigCheck instead, to pin the options, the split between the two output streams
 * and the exit status.
 */
#include "tools/config_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/agent_configuration.h"
#include "host/system_information.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers with constants, so an expected name such as WS01-tavrin.log is the same on every machine
// that runs the tests.
class FixedSystemInformation : public SystemInformation {
 public:
  std::string GetHostName() override { return "WS01"; }
  std::string GetAdapterName() override { return "eth0"; }
  std::string GetAccountName() override { return "ana"; }
  std::string GetAccountAtDomain() override { return "ana@corp"; }
};

// A sink without a log file. Cases about log elements use it, because a configuration with no
// usable sink is itself a warning and would change the expected status.
constexpr const char* kConsoleSink = R"(<sink type="stdout_color_sink_mt"/>)";

// Gives each test an empty directory of its own and the helpers that write and check files in it.
// Relative paths in a configuration resolve against this directory, because the configuration file
// lies there.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two different tests of this fixture do not meet in
    // one directory.
    dir_ = fs::temp_directory_path() /
           ("tavrin-config-check-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed may have left files under the same name. remove_all does not fail when
    // nothing is there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code the call reports a failed clean-up there and does not throw a filesystem
    // error out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Creates or replaces a file in the test directory and returns its full path.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // A file whose first line is <config>, so log elements start on line 3.
  std::string Config(const std::string& log_elements, const std::string& sinks) {
    // The file name is the same on every call, so a later call replaces the text behind a path
    // that an earlier call returned. A test that needs two configurations at once has to write the
    // other one under another name.
    return Write("Tavrin-Config.xml", "<config>\n<settings>\n<log-elements>" + log_elements +
                                          "</log-elements>\n<spd_log><sinks>" + sinks +
                                          "</sinks></spd_log>\n</settings>\n</config>\n");
  }

  // Returns the checker's status and leaves its report in output_. The time defaults to 0, the
  // start of 1970 in UTC, so findings about schedules do not depend on the clock.
  int Check(const std::string& file, int64_t now = 0) {
    // Without this the report would be added to the one before, and a finding from an earlier case
    // could satisfy a later one.
    output_.str("");
    FixedSystemInformation info;
    return CheckConfigurationFile(file, now, info, output_);
  }

  // Created in SetUp and removed with its content in TearDown.
  fs::path dir_;
  // Holds the report of the latest Check call only.
  std::ostringstream output_;
};

TEST_F(ConfigCheckTest, ShippedExampleIsClean) {
  const fs::path example = fs::path(TAVRIN_EXAMPLES_DIR) / "Tavrin-Config.xml";
  // Its log directory is resolved from the file's own directory.
  EXPECT_EQ(Check(example.string()), kConfigClean) << output_.str();
  const std::string out = output_.str();
  // The severity is searched with its colons, as it stands in a finding, so the bare word in
  // "level 3 (warning)" does not match.
  EXPECT_THAT(out, Not(HasSubstr(": warning: ")));
  EXPECT_THAT(out, Not(HasSubstr(": error: ")));
  EXPECT_THAT(out, HasSubstr("note: sink 1: rotating_file_sink_mt, file \"../logs/WS01-tavrin.log\""));
  EXPECT_THAT(out, HasSubstr("note: sink 2: stdout_color_sink_mt, level 3 (warning)"));
  EXPECT_THAT(out, HasSubstr("note: sink 3: json_file_sink_mt, file \"../logs/WS01-tavrin.jsonl\""));
}

// Every case is one configuration with the status it must give and a piece of the report it must
// print. Cases about log elements come first and use the console sink; the sink cases after them
// leave the log elements empty. All of them share one directory, so anything a check leaves behind
// shows at the end.
TEST_F(ConfigCheckTest, FindingsAndExitStatus) {
  // An ordinary file in the place of a directory: the case that logs to plain-file/logs must be
  // told that plain-file is not a directory.
  std::ofstream(dir_ / "plain-file") << "x";
  // Has to exist before the metrics cases run, since a metrics sink is left out when its directory
  // is missing. The case with the directory "exporter" relies on that name not existing.
  fs::create_directory(dir_ / "textfile");
  const std::string plain = (dir_ / "plain-file").string();
  struct Case {
    const char* what;
    std::string log_elements;
    std::string sinks;
    // An error outranks the notes and warnings in a report. The schedule "0 0 * *" has four fields
    // where six are needed and gives kConfigErrors; "0 0 0 31 2 *" parses, but 31 February never
    // comes, so it gives only kConfigWarnings.
    int status;
    // Searched as a substring, so a case need not repeat the whole report. The report doubles
    // backslashes in quoted values: the pattern (\w)\1 is expected as (\\w)\\1, and the raw
    // strings here hold both backslashes literally. For a missing log directory the finding names
    // the nearest existing parent, so /proc/tavrin/logs is reported as "/proc".
    std::string finding;
  } cases[] = {
      {"clean", R"(<on-barcode enabled="true"/>)", kConsoleSink, kConfigClean,
       ":3: note: on-barcode: enabled"},
      {"wrong letter case", R"(<on-Barcode enabled="true"/>)", kConsoleSink, kConfigWarnings,
       ":3: warning: unknown log element \"on-Barcode\" (did you mean \"on-barcode\"?) is "
       "ignored"},
      {"bad schedule", R"(<get-statistics><group schedule="0 0 * *"/></get-statistics>)",
       kConsoleSink, kConfigErrors,
       ":3: error: get-statistics group 1: schedule \"0 0 * *\" does not parse: Invalid number "
       "of fields, expression must consist of 6 fields"},
      {"missing schedule", R"(<check-health><group/></check-health>)", kConsoleSink,
       kConfigErrors, "error: check-health group 1: schedule \"\" does not parse"},
      {"schedule that never fires",
       R"(<get-statistics><group schedule="0 0 0 31 2 *"><scanner-attribute-ids>1</scanner-attribute-ids></group></get-statistics>)",
       kConsoleSink, kConfigWarnings,
       "warning: get-statistics group 1: schedule \"0 0 0 31 2 *\" never fires"},
      {"bad model pattern",
       R"(<on-attach><group model="(OH"><scanner-attribute-ids>1</scanner-attribute-ids></group></on-attach>)",
       kConsoleSink, kConfigErrors,
       "error: on-attach group 1: model \"(OH\" is not a valid regular expression"},
      {"bad serial pattern", R"(<on-agent-start-up><group serial="["/></on-agent-start-up>)",
       kConsoleSink, kConfigErrors,
       "error: on-agent-start-up group 1: serial \"[\" is not a valid regular expression"},
      {"pattern only the bounded search takes",
       R"(<on-attach><group model="(\w)\1"><scanner-attribute-ids>1</scanner-attribute-ids></group></on-attach>)",
       kConsoleSink, kConfigWarnings,
       R"x(warning: on-attach group 1: model "(\\w)\\1" uses what only the bounded search takes)x"},
      {"nested quantifier",
       R"(<get-statistics><group serial="^(\d+-)+$" schedule="0 0 * * * *"><scanner-attribute-ids>1</scanner-attribute-ids></group></get-statistics>)",
       kConsoleSink, kConfigWarnings,
       R"x(warning: get-statistics group 1: serial "^(\\d+-)+$" repeats a group that holds a repetition)x"},
      {"attach that no group may select",
       R"(<on-attach enabled="true"><group model="^OM-"><scanner-attribute-ids>1</scanner-attribute-ids></group></on-attach>)",
       kConsoleSink, kConfigClean,
       ":3: note: on-attach: an attach of a scanner that no group selects writes no line"},
      {"enabled that reads as false", R"(<on-barcode enabled="on"/>)", kConsoleSink,
       kConfigWarnings, "warning: on-barcode: enabled \"on\" reads as false"},
      {"attribute ids cut short",
       R"(<on-attach><group><scanner-attribute-ids>533;534</scanner-attribute-ids></group></on-attach>)",
       kConsoleSink, kConfigWarnings, "the agent's lines show only the ids before \";534\""},
      {"unknown sink type", "", R"(<sink type="basic_logger_mt"/>)" + std::string(kConsoleSink),
       kConfigWarnings, "warning: sink 1: unknown sink type \"basic_logger_mt\": no sink is built"},
      {"unknown key", "",
       R"(<sink type="stdout_color_sink_mt"><property key="log_levle" value="1"/></sink>)",
       kConfigWarnings, "warning: sink 1: unknown property key \"log_levle\" is ignored"},
      {"no sink", "", "", kConfigWarnings, "warning: no usable sink: logging is disabled"},
      {"no logger section at all", "", "<!-- -->", kConfigWarnings, "no usable sink"},
      {"directory under a file", "",
       R"(<sink type="rotating_file_sink_mt"><property key="log_file_path" value=")" + plain +
           R"(/logs"/></sink>)",
       kConfigWarnings, "\"" + plain + "\" is not a directory"},
      {"directory that cannot be written", "",
       R"(<sink type="rotating_file_sink_mt"><property key="log_file_path" value="/proc/tavrin/logs"/></sink>)",
       kConfigWarnings, "warning: sink 1: log file \"/proc/tavrin/logs/Tavrin.log\": cannot write in \"/proc\""},
      {"two sinks on one file", "",
       R"(<sink type="rotating_file_sink_mt"><property key="log_file_path" value="logs"/></sink>)"
       R"(<sink type="rotating_file_sink_mt"><property key="log_file_path" value="./logs/"/></sink>)",
       kConfigWarnings, "warning: sink 2: writes the same file as sink 1"},
      {"key of another sink type", "",
       R"(<sink type="syslog_sink_mt"><property key="max_file_size" value="1"/></sink>)",
       kConfigWarnings,
       "warning: sink 1: max_file_size does not apply to syslog_sink_mt and is ignored"},
      {"pattern of the JSON lines", "",
       R"(<sink type="json_file_sink_mt"><property key="log_pattern" value="%v"/></sink>)",
       kConfigWarnings, "log_pattern does not apply to json_file_sink_mt and is ignored"},
      {"unknown syslog facility", "",
       R"(<sink type="syslog_sink_mt"><property key="syslog_facility" value="local9"/></sink>)",
       kConfigWarnings, "warning: sink 1: syslog_facility \"local9\" names no facility"},
      {"syslog sink", "",
       R"(<sink type="syslog_sink_mt"><property key="syslog_ident" value="ws"/><property key="syslog_facility" value="local3"/><property key="log_level" value="2"/></sink>)",
       kConfigClean,
       "note: sink 1: syslog_sink_mt, identifier \"ws\", facility local3, level 2 (info), "
       "pattern \"%v\""},
      // Every event line is at info: a stored sink above it keeps none (the
      // console sink, for a person watching, may show warnings only).
      {"JSON lines at their default level", "", R"(<sink type="json_file_sink_mt"/>)",
       kConfigWarnings,
       "warning: sink 1: level 4 (error) lets no event line through (every event line is at "
       "level 2, info): set log_level to 2 to log the events"},
      {"journal at warning level", "",
       R"(<sink type="journald_sink_mt"><property key="log_level" value="3"/></sink>)",
       kConfigWarnings, "warning: sink 1: level 3 (warning) lets no event line through"},
      {"no journal listening", "",
       R"(<sink type="journald_sink_mt"><property key="journal_socket" value="/nonexistent/journal.socket"/></sink>)",
       kConfigWarnings,
       "no journal listens at \"/nonexistent/journal.socket\" now: lines are dropped"},
      {"new type in the wrong case", "", R"(<sink type="JSON_file_sink_mt"/>)",
       kConfigWarnings, "(did you mean \"json_file_sink_mt\"?)"},
      {"text and JSON lines on one file", "",
       R"(<sink type="rotating_file_sink_mt"><property key="log_file_name" value="a.log"/></sink>)"
       R"(<sink type="json_file_sink_mt"><property key="log_file_name" value="a.log"/></sink>)",
       kConfigWarnings, "warning: sink 2: writes the same file as sink 1"},
      {"too many older files", "",
       R"(<sink type="rotating_file_sink_mt"><property key="max_file_count" value="200001"/></sink>)",
       kConfigWarnings, "which spdlog refuses: the sink is left out"},
      {"many older files", "",
       R"(<sink type="rotating_file_sink_mt"><property key="max_file_count" value="1001"/></sink>)",
       kConfigWarnings, "warning: sink 1: max_file_count 1001 is very large: every rotation "
       "probes that many file names while logging waits (keep it at most 1000)"},
      {"many older JSON files", "",
       R"(<sink type="json_file_sink_mt"><property key="max_file_count" value="1001"/></sink>)",
       kConfigWarnings, "warning: sink 1: max_file_count 1001 is very large"},
      {"metrics file", "",
       R"(<sink type="prometheus_file_sink_mt"><property key="log_file_path" value="textfile"/></sink>)",
       kConfigClean,
       "note: sink 1: prometheus_file_sink_mt, file \"textfile/tavrin.prom\", level 0 (trace), "
       "fleet metrics from the events' fields, replaced atomically"},
      {"metrics directory missing", "",
       R"(<sink type="prometheus_file_sink_mt"><property key="log_file_path" value="exporter"/></sink>)",
       kConfigWarnings,
       "is not a directory: the sink is left out (the agent does not create it)"},
      {"metrics file the collector skips", "",
       R"(<sink type="prometheus_file_sink_mt"><property key="log_file_path" value="textfile"/>)"
       R"(<property key="log_file_name" value="tavrin.txt"/></sink>)",
       kConfigWarnings, "\"tavrin.txt\" does not end in .prom"},
      {"metrics with a pattern", "",
       R"(<sink type="prometheus_file_sink_mt"><property key="log_file_path" value="textfile"/>)"
       R"(<property key="max_file_size" value="9"/></sink>)",
       kConfigWarnings, "max_file_size does not apply to prometheus_file_sink_mt"},
  };
  for (const Case& c : cases) {
    const std::string file = Config(c.log_elements, c.sinks);
    // The whole report is added to the failure text, because the status alone does not tell which
    // finding is missing or unexpected.
    EXPECT_EQ(Check(file), c.status) << c.what << "\n" << output_.str();
    EXPECT_THAT(output_.str(), HasSubstr(c.finding)) << c.what;
    // Every finding names the file.
    std::istringstream lines(output_.str());
    for (std::string line; std::getline(lines, line);) {
      // Searching backwards from position 0 can match only at the very start, so this asks whether
      // the line begins with the path.
      EXPECT_EQ(line.rfind(file, 0), 0u) << c.what << ": " << line;
    }
  }
  // Probing log directories leaves nothing behind.
  std::vector<std::string> left;
  // Lists only the top level of the directory, which is enough to show a log directory created by
  // a check.
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  // Cases above name the directories "logs" and "exporter". Neither may appear here, so a check
  // that created a missing directory in order to test it would fail.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("Tavrin-Config.xml", "plain-file", "textfile"));
  // The clean metrics case names textfile/tavrin.prom. Checking it must not create that file or
  // leave a trial file beside it.
  EXPECT_TRUE(fs::is_empty(dir_ / "textfile"));
}

// The note on attaches that write no line goes with a group that selects
// every scanner; a group with empty patterns but no attribute ids reads
// nothing and so writes nothing either.
TEST_F(ConfigCheckTest, AttachNoteOnlyWithoutACatchAllGroup) {
  const char* kNote = "an attach of a scanner that no group selects writes no line";
  struct Case {
    const char* what;
    std::string on_attach;
    // Whether the note is expected. The catch-all case has a group without patterns that does ask
    // for an id, so no attach is left out. A disabled on-attach gives no note, although it has no
    // group at all.
    bool noted;
  } cases[] = {
      {"catch-all group",
       R"(<on-attach enabled="true"><group model="^OM-"><scanner-attribute-ids>1</scanner-attribute-ids></group><group><scanner-attribute-ids>533</scanner-attribute-ids></group></on-attach>)",
       false},
      {"empty patterns without ids", R"(<on-attach enabled="true"><group/></on-attach>)", true},
      {"no group at all", R"(<on-attach enabled="true"/>)", true},
      {"disabled", R"(<on-attach enabled="false"/>)", false},
  };
  for (const Case& c : cases) {
    // Rules out only the error status. Whether a case also brings warnings is left open, since the
    // test is about the note.
    EXPECT_EQ(Check(Config(c.on_attach, kConsoleSink)) == kConfigErrors, false) << c.what;
    // Reads the report of the Check call just above, so the order of the two statements matters.
    EXPECT_EQ(output_.str().find(kNote) != std::string::npos, c.noted)
        << c.what << "\n" << output_.str();
  }
}

// The log file is opened once, as the tool finds it: a symbolic link is not
// followed to its target, a FIFO does not hang the check, and a missing file
// is not created (the agent creates it, with its own owner).
TEST_F(ConfigCheckTest, ExistingLogFileIsOpenedWithoutFollowingALinkOrBlocking) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // The target of link.log. Its content is read again at the end, to show that nothing was written
  // through the link.
  const fs::path secret = dir_ / "secret";
  std::ofstream(secret) << "root only";
  // Builds a rotating file sink for one file name in logs. Level 2 is info, the level of the event
  // lines, so no warning about the level can mix with the finding on the file itself.
  const auto sink = [&](const std::string& name) {
    return R"(<sink type="rotating_file_sink_mt"><property key="log_level" value="2"/>)"
           R"(<property key="log_file_path" value=")" +
           logs.string() + R"("/><property key="log_file_name" value=")" + name +
           R"("/></sink>)";
  };
  fs::create_symlink(secret, logs / "link.log");
  // Points to a name that does not exist. Opening it for creation while following the link would
  // create "nowhere", which is looked for after the loop.
  fs::create_symlink(dir_ / "nowhere", logs / "dangling.log");
  // Opening a FIFO for writing blocks until a reader appears, and none does here. Opened without
  // blocking it fails at once, which is what the finding about a missing reader reports.
  ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(logs / "dir.log");
  // An existing log with earlier lines is the normal state when an agent restarts, and must give
  // no warning.
  std::ofstream(logs / "plain.log") << "earlier lines\n";
  struct Case {
    const char* name;
    int status;
    std::string finding;  // empty: no finding on the log file
  } cases[] = {
      {"link.log", kConfigWarnings, "link.log\": \"" + (logs / "link.log").string() +
                                        "\" is a symbolic link, which is not followed"},
      {"dangling.log", kConfigWarnings, "dangling.log\" is a symbolic link"},
      {"fifo.log", kConfigWarnings, "fifo.log\" is a FIFO without a reader"},
      {"dir.log", kConfigWarnings, "dir.log\" is a directory"},
      {"plain.log", kConfigClean, ""},
      {"missing.log", kConfigClean, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(Config("", sink(c.name))), c.status) << c.name << "\n" << output_.str();
    if (c.finding.empty()) {
      // Stricter than the status alone: no line of the report may carry a warning about the file.
      EXPECT_THAT(output_.str(), Not(HasSubstr(": warning: "))) << c.name;
    } else {
      EXPECT_THAT(output_.str(), HasSubstr(c.finding)) << c.name;
    }
  }
  // The clean status for missing.log must not come from the check having created the file.
  EXPECT_FALSE(fs::exists(logs / "missing.log"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  std::ifstream in(secret);
  // Reads the file to its end and compares the whole content, so an appended byte would show as
  // well as a truncation.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only");
}

// Only the agent (and root) may change what is in the metrics directory:
// anyone else could forge the metrics or plant a link where the file is.
TEST_F(ConfigCheckTest, MetricsDirectoryWritableByOthersIsWarnedAbout) {
  struct Case {
    const char* what;
    // Set with chmod on a fresh directory. The leading 1 in 01777 is the sticky bit, which does
    // not spare the directory from the warning.
    mode_t mode;
    uid_t owner;  // kSelf: whoever runs the test
    std::string finding;  // empty: no warning
  };
  // No real account has this id. It marks the cases in which the directory stays with the user who
  // created it, and chown is not called.
  constexpr uid_t kSelf = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"agent's own, readable by all", 0755, kSelf, ""},
      {"agent's own, private", 0700, kSelf, ""},
      {"group may write", 0775, kSelf, "can be written by its group (or an access list entry), "
                                       "not only by the agent"},
      {"everyone may write, sticky", 01777, kSelf, "can be written by its group (or an access "
                                                   "list entry) and every user"},
      {"owned by another account", 0755, 65534, "can be written by its owner"},
  };
  for (const Case& c : cases) {
    const fs::path metrics = dir_ / "metrics";
    // Starts again from a new directory, so the mode or the owner set by the case before cannot
    // carry over.
    fs::remove_all(metrics);
    fs::create_directory(metrics);
    // A mode given at creation would be cut by the umask: 0775 under umask 022 becomes 0755, and
    // the group case would lose its finding. chmod sets the bits exactly.
    ASSERT_EQ(::chmod(metrics.c_str(), c.mode), 0);
    if (c.owner != kSelf) {
      // For other users this case ends here and checks nothing; the cases before it have already
      // run.
      if (::geteuid() != 0) continue;  // only root can give a directory away
      // A group id of -1 tells chown to leave the group as it is, so only the owner differs from
      // the first case.
      ASSERT_EQ(::chown(metrics.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    const int status = Check(Config(
        "", R"(<sink type="prometheus_file_sink_mt"><property key="log_file_path" value="metrics"/></sink>)"));
    if (c.finding.empty()) {
      EXPECT_EQ(status, kConfigClean) << c.what << "\n" << output_.str();
    } else {
      EXPECT_EQ(status, kConfigWarnings) << c.what << "\n" << output_.str();
      // The configuration says just "metrics", while the warning is expected with the full path,
      // so this also pins how a relative directory is resolved.
      EXPECT_THAT(output_.str(), HasSubstr("warning: sink 1: metrics directory \"" +
                                           metrics.string() + "\" " + c.finding))
          << c.what;
    }
  }
}

// A file that cannot be loaded gives two error lines: one general message shared by all cases, and
// one that tells the reason. Both are checked for each case.
TEST_F(ConfigCheckTest, FilesTheLoaderRefuses) {
  struct Case {
    std::string file;
    std::string detail;
  } cases[] = {
      {(dir_ / "missing.xml").string(), ": error: cannot be read: No such file or directory"},
      {Write("broken.xml", "<config>\n<settings>\n</config>\n"), ":3: error: XML: "},
      {Write("empty.xml", ""), ": error: XML: No document element found"},
      {dir_.string(), ": error: is a directory"},
      {"/dev/zero", ": error: is not a regular file"},
      {Write("huge.xml", std::string(kMaxConfigFileBytes + 1, ' ')),
       ": error: is larger than 4194304 bytes, the most that is read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.file), kConfigErrors) << c.file;
    // The message follows the path at once, without a line number, and ends its line.
    EXPECT_THAT(output_.str(),
                HasSubstr(c.file + ": error: Could not load the Tavrin configuration file. "
                                   "Invalid format or File not present.\n"));
    EXPECT_THAT(output_.str(), HasSubstr(c.file + c.detail)) << output_.str();
  }
}

TEST_F(ConfigCheckTest, ShowsTheNextThreeInstantsOfEachSchedule) {
  const std::string file = Config(
      R"(<check-health enabled="true"><group schedule="0 30 8 * * MON-FRI"/></check-health>)",
      kConsoleSink);
  // 1970-01-01 was a Thursday.
  EXPECT_EQ(Check(file, 0), kConfigClean) << output_.str();
  // The fields are second, minute, hour, day, month and weekday, so this is 08:30:00 from Monday
  // to Friday. From Thursday 1 January the next instants are that day and Friday the 2nd; the
  // weekend is skipped, and the third is Monday the 5th.
  EXPECT_THAT(output_.str(),
              HasSubstr(":3: note: check-health group 1: schedule \"0 30 8 * * MON-FRI\", next "
                        "1970-01-01T08:30:00Z, 1970-01-02T08:30:00Z, 1970-01-05T08:30:00Z\n"));
  // The group lists no ids of its own, so only the configuration name id that is added to
  // check-health groups remains, with its leading comma.
  EXPECT_THAT(output_.str(), HasSubstr("attribute ids \",616\""));
}

// The check before a reload: the error lines as the full check prints them,
// nothing else, and warnings do not fail it.
TEST_F(ConfigCheckTest, ErrorsOnlyPrintsTheErrorLinesAndIgnoresWarnings) {
  struct Case {
    const char* what;
    std::string log_elements;
    // The status of the run with --errors-only. The case with only warnings is therefore clean
    // here, although the full check gives it kConfigWarnings.
    int status;
  } cases[] = {
      {"clean", R"(<on-barcode enabled="true"/>)", kConfigClean},
      {"warnings only", R"(<on-Barcode enabled="true"/>)", kConfigClean},
      {"errors and warnings",
       R"(<on-Barcode enabled="true"/><get-statistics><group schedule="0 0 * *"/></get-statistics>)",
       kConfigErrors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Config(c.log_elements, kConsoleSink);
    // Only the report matters here; it is the source of the expected lines, and its status is not
    // looked at.
    Check(file);
    std::string errors;
    std::istringstream full(output_.str());
    for (std::string line; std::getline(full, line);) {
      // getline drops the line end, so it is put back to match the other output byte for byte.
      if (line.find(": error: ") != std::string::npos) errors += line + "\n";
    }
    std::ostringstream out, err;
    // The time is 0, the same as the default in Check, so both runs judge schedules from the same
    // instant.
    EXPECT_EQ(RunConfigCheck({"--errors-only", file}, 0, out, err), c.status);
    // Compares the whole output, so an extra note or warning fails as much as a missing error
    // line.
    EXPECT_EQ(out.str(), errors);
    EXPECT_EQ(err.str(), "");
    // Guards the table itself: if the error case produced no error line, the comparison above
    // would hold between two empty texts and prove nothing.
    EXPECT_EQ(c.status == kConfigErrors, !errors.empty());
  }
}

// Needs no directory, because these arguments are refused as usage and not as unreadable files.
// The cases are two files, --from without a value, a value that is not a number, a number with
// trailing characters, and an unknown option.
TEST(RunConfigCheckTest, RefusesBadUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"a.xml", "b.xml"}, {"--from"}, {"--from", "soon"}, {"--from=12x"}, {"--verbose"}};
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunConfigCheck(args, 0, out, err), kConfigUsage) << args[0];
    // Usage messages go to the error stream only, so a caller that reads the findings gets none of
    // them.
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), HasSubstr("tavrin-check: "));
  }
}

// Bad usage, errors and warnings each have a status of their own; with
// --accept-warnings (the unit's ExecStartPre=) only errors fail.
TEST_F(ConfigCheckTest, StatusTellsErrorsFromWarningsFromUsage) {
  const std::string warnings = Config(R"(<on-Barcode enabled="true"/>)", kConsoleSink);
  // The config element is never closed, so loading fails and the status is an error whatever the
  // options say.
  const std::string errors = Write("broken.xml", "<config>\n");
  struct Case {
    // The option is tried both before and after the file name. In the last case the unknown option
    // decides the status, although the file alone would pass with --accept-warnings.
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{warnings}, kConfigWarnings},
      {{"--accept-warnings", warnings}, kConfigClean},
      {{errors}, kConfigErrors},
      {{"--accept-warnings", errors}, kConfigErrors},
      {{(dir_ / "missing.xml").string(), "--accept-warnings"}, kConfigErrors},
      {{"--accept-warnings", "--bogus", warnings}, kConfigUsage},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunConfigCheck(c.args, 0, out, err), c.status) << c.args[0] << " " << c.args.back();
  }
}

}  // namespace
