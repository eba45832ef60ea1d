// ombrelctl: command-line client of the Ombrel service (ombreld).

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombreld/service_event.h"
#include "ombreld/service_status.h"
#include "ombreld/sim/sim_backend.h"
#include "service/dbus/dbus_ombrel.h"
#include "service/dbus/ombrel_proxies.h"
#include "service/ombrel_event_handler.h"
#include "service/service_xml.h"

#include "tavrin_version.h"

namespace {

// Goes to standard output with status 0 when help is asked for, and to standard error with status
// 2 when no command is given. The defaults it quotes (symbology 3, 10 steps, one time, 60 seconds,
// the six codes) are separate literals in Sim and MonitorCommand, so a changed default has to be
// edited in both places.
constexpr char kUsage[] =
    "Usage: ombrelctl COMMAND [ARGS]\n"
    "Talks to the Ombrel scanner service org.ombrel.Ombrel1 on the system bus\n"
    "(DBUS_SYSTEM_BUS_ADDRESS selects another bus).\n"
    "\n"
    "  scanners                           print the GetScanners XML\n"
    "  attr-get ID LIST                   run 5001 for ID with the attribute list, print the reply\n"
    "  monitor [--count N] [--timeout S] [--codes LIST]\n"
    "                                     register for events (default codes 1,2,4,8,16,32) and\n"
    "                                     print one line per event; with --count, print nothing\n"
    "                                     but a summary once N events arrived (exit 1 if S\n"
    "                                     seconds pass first; default 60)\n"
    "\n"
    "Simulated scanners (ombreld --sim):\n"
    "  sim scan ID DATA [--type CODE]     one barcode event from scanner ID (symbology CODE, default 3)\n"
    "  sim burst ID COUNT [--type CODE]   COUNT barcode events, as fast as the bus takes them\n"
    "  sim attach FILE                    attach the scanners described in FILE (same format)\n"
    "  sim detach ID                      detach scanner ID\n"
    "  sim set-attr ID ATTR VALUE         change an attribute (for example 616 to rename the config)\n"
    "  sim fail OPCODE STATUS [--times N] the next N commands with OPCODE answer STATUS (default 1)\n"
    "  sim raw OPCODE|scanners FILE [--times N]\n"
    "                                     the next N commands with OPCODE (or GetScanners calls)\n"
    "                                     answer FILE's text verbatim with status 0 (default 1)\n"
    "  sim hang OPCODE                    the next command with OPCODE is never answered: the\n"
    "                                     service stops serving until it is signalled\n"
    "  sim firmware ID [--steps N] [--fail STATUS]\n"
    "                                     one firmware download session with N progress reports\n"
    "                                     (default 10); --fail ends it with a failure report\n"
    "  sim event KIND [--type N] [--format N] [--io N] [--data TEXT] [--xml TEXT]\n"
    "                 [--xml-file FILE]   any event; KIND is image, video, barcode, pnp,\n"
    "                                     command-response, rmd, io, notification, binary or\n"
    "                                     parameter-barcode; --xml-file reads the XML from FILE\n"
    "\n"
    "\n"
    "  -h, --help                         print this help and exit\n"
    "  --version                          print the version and exit\n"
    "\n"
    "Exit status 0 on success; errors go to standard error with status 1 (2 for usage errors,\n"
    "also when there is no bus).\n";

// A command-line mistake: reported with the usage hint, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The service answered a nonzero status or could not be reached: exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Base 0 lets strtoll read the prefixes, so "0x10" is 16 and "010" is 8. errno is cleared first
// because strtoll sets it on overflow but does not reset it. The empty text needs its own test: it
// would parse as 0 with `end` already at the terminator. Trailing characters, as in "12a", leave
// *end nonzero and are refused.
long long ParseNumber(const std::string& text, const char* what, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) {
    throw UsageError(std::string(what) + " '" + text + "' is not a number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v;
}

// The range check comes before the cast, so an id is refused rather than wrapped: "0xFFFF" is
// 65535 and a usage error, not -1.
int16_t ParseId(const std::string& text) {
  return static_cast<int16_t>(ParseNumber(text, "scanner id", -32768, 32767));
}
// The limits are those of int32_t, so the narrowing cast cannot change the value; `what` only
// names the argument in the error text.
int32_t ParseInt(const std::string& text, const char* what) {
  return static_cast<int32_t>(ParseNumber(text, what, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

// Positional arguments and --name VALUE options of one command.
struct Arguments {
  // In command-line order, without the command and subcommand words, since parsing begins at
  // `first`.
  std::vector<std::string> positional;
  // Keyed with the leading dashes, as in "--type". A repeated option overwrites the earlier value,
  // so the last one counts.
  std::map<std::string, std::string> options;

  // `first` is 2 for a top-level command and 3 for a sim subcommand. `known` lists the options
  // that command takes; another option throws UsageError, so a misspelt one is not silently
  // ignored.
  Arguments(int argc, char** argv, int first, const std::vector<std::string>& known) {
    for (int i = first; i < argc; ++i) {
      std::string arg = argv[i];
      // Only two dashes with something after them make an option. A negative number such as -5 has
      // one dash and stays positional, which lets ids and statuses be negative; a bare "--" is
      // positional too.
      if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        bool ok = false;
        for (const auto& k : known) ok = ok || k == arg;
        if (!ok) throw UsageError("unknown option '" + arg + "'");
        if (i + 1 >= argc) throw UsageError("option '" + arg + "' needs a value");
        // Takes the next word whatever it looks like and steps over it, so a value may itself
        // begin with "--". The check above guarantees that the word exists.
        options[arg] = argv[++i];
      } else {
        positional.push_back(arg);
      }
    }
  }
  // The count must match exactly, so extra words are refused as well as missing ones. Callers run
  // this before they index `positional`.
  void Expect(std::size_t n, const char* usage) const {
    if (positional.size() != n) throw UsageError(std::string("usage: ombrelctl ") + usage);
  }
  // An absent option gives nullopt and an empty value gives an empty string, so a caller's
  // value_or default applies only when the option was not given at all.
  std::optional<std::string> Option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// Turns a nonzero status into a Failure, which main reports with exit status 1. Callers check
// before they print a reply, so a failed command leaves standard output empty.
void Check(const char* what, int32_t status) {
  if (status != service_status::kSuccess) {
    throw Failure(std::string(what) + " failed: " + service_status::StatusText(status) +
                  " (status " + std::to_string(status) + ")");
  }
}

// Reads the bytes unchanged. An empty file yields an empty string: inserting nothing sets failbit
// on the string stream, but str() still works.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the characters as they stand, without a terminating zero and without interpreting
// escapes: "A1" becomes the two bytes 0x41 and 0x31.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Opens the service for this connection for the duration of one command.
class Session {
 public:
  // A refused Open throws out of the constructor, so the destructor does not run and no Close is
  // sent for a session that never began.
  explicit Session(sdbus::IConnection& connection) : proxy_(connection) {
    Check("Open", proxy_.Open({1}));
  }
  // Also runs while a Failure from the command is unwinding. An exception leaving here would then
  // terminate the program, so errors from Close are dropped and the first failure is the one
  // reported.
  ~Session() {
    try {
      proxy_.Close();
    } catch (...) {
    }
  }
  OmbrelCallProxy& proxy() { return proxy_; }

 private:
  // Built on the caller's connection, which must outlive the session; main keeps it in a local
  // that lasts through the command.
  OmbrelCallProxy proxy_;
};

// Prints only the XML; the count and the id list that come with it are unused.
int Scanners(sdbus::IConnection& connection) {
  Session session(connection);
  auto [count, ids, xml, status] = session.proxy().GetScanners();
  Check("GetScanners", status);
  std::printf("%s\n", xml.c_str());
  return 0;
}

int AttrGet(sdbus::IConnection& connection, const Arguments& args) {
  args.Expect(2, "attr-get ID LIST");
  // Parsed before the session opens, so a bad id is a usage error and the service is not asked to
  // admit this client.
  int16_t id = ParseId(args.positional[0]);
  Session session(connection);
  // The agent's own request text, the list escaped into it.
  auto [out, status] = session.proxy().ExecCommand(
      service_opcode::kAttributeGet, AttributeGetXml(std::to_string(id), args.positional[1]));
  Check("attribute get", status);
  std::printf("%s\n", out.c_str());
  return 0;
}

// The subcommand is argv[2] and its own arguments start at argv[3]. No Session is opened here: the
// simulator calls are made without Open. Each branch parses and checks its arguments before the
// call is sent, so a usage error changes nothing in the service.
int Sim(sdbus::IConnection& connection, int argc, char** argv) {
  if (argc < 3) throw UsageError("usage: ombrelctl sim SUBCOMMAND ...");
  const std::string sub = argv[2];
  SimulatorProxy sim(connection);
  auto symbology = [](const Arguments& a) {
    return ParseInt(a.Option("--type").value_or("3"), "symbology code");
  };
  if (sub == "scan") {
    Arguments a(argc, argv, 3, {"--type"});
    a.Expect(2, "sim scan ID DATA [--type CODE]");
    Check("scan", sim.Scan(ParseId(a.positional[0]), Bytes(a.positional[1]), symbology(a)));
  } else if (sub == "burst") {
    Arguments a(argc, argv, 3, {"--type"});
    a.Expect(2, "sim burst ID COUNT [--type CODE]");
    // Zero is allowed and negative counts are refused here, before the call.
    int32_t count = static_cast<int32_t>(
        ParseNumber(a.positional[1], "count", 0, std::numeric_limits<int32_t>::max()));
    // A burst answers when its last event is out; give it all the time it needs.
    connection.setMethodCallTimeout(std::chrono::hours(1));
    auto [status, sent, seconds] = sim.Burst(ParseId(a.positional[0]), count, symbology(a));
    Check("burst", status);
    // The rate is guarded because the reported time can be zero, which would divide by zero. 500
    // events in 0.25 s print as 2000 events/s.
    std::printf("sent %d events in %.3f s (%.0f events/s)\n", sent, seconds,
                seconds > 0 ? sent / seconds : 0.0);
  } else if (sub == "attach") {
    Arguments a(argc, argv, 3, {});
    a.Expect(1, "sim attach FILE");
    std::string xml = ReadFile(a.positional[0]);
    try {
      // Parsed here only for its error message; the result is discarded and the service receives
      // the original text.
      SimBackend::ParseScanners(xml, a.positional[0]);  // names the file and the fault
    } catch (const std::runtime_error& e) {
      // main catches UsageError, Failure and sdbus::Error but no plain runtime_error, so the
      // parser's exception has to be rewrapped or it would end the program uncaught.
      throw Failure(e.what());
    }
    Check("attach", sim.Attach(xml));
  } else if (sub == "detach") {
    Arguments a(argc, argv, 3, {});
    a.Expect(1, "sim detach ID");
    Check("detach", sim.Detach(ParseId(a.positional[0])));
  } else if (sub == "set-attr") {
    Arguments a(argc, argv, 3, {});
    a.Expect(3, "sim set-attr ID ATTR VALUE");
    Check("set-attr", sim.SetAttribute(ParseId(a.positional[0]),
                                       ParseInt(a.positional[1], "attribute id"),
                                       a.positional[2]));
  } else if (sub == "fail") {
    Arguments a(argc, argv, 3, {"--times"});
    a.Expect(2, "sim fail OPCODE STATUS [--times N]");
    int32_t status = ParseInt(a.positional[1], "status");
    // Status 0 means success, so an injected 0 would not be a failure.
    if (status == 0) throw UsageError("status must not be 0");
    int32_t times = static_cast<int32_t>(ParseNumber(a.Option("--times").value_or("1"), "times", 1,
                                                     std::numeric_limits<int32_t>::max()));
    Check("fail", sim.Fail(ParseInt(a.positional[0], "opcode"), status, times));
  } else if (sub == "raw") {
    Arguments a(argc, argv, 3, {"--times"});
    a.Expect(2, "sim raw OPCODE|scanners FILE [--times N]");
    // GetScanners is a method of its own and not an ExecCommand opcode, so the word "scanners" is
    // mapped to the opcode value the simulator reserves for the listing.
    int32_t opcode = a.positional[0] == "scanners" ? SimBackend::kListingOpcode
                                                   : ParseInt(a.positional[0], "opcode");
    int32_t times = static_cast<int32_t>(ParseNumber(a.Option("--times").value_or("1"), "times", 1,
                                                     std::numeric_limits<int32_t>::max()));
    // The file is read while the arguments are evaluated, so an unreadable one throws before any
    // reply is queued.
    Check("raw", sim.RawReply(opcode, ReadFile(a.positional[1]), times));
  } else if (sub == "hang") {
    Arguments a(argc, argv, 3, {});
    a.Expect(1, "sim hang OPCODE");
    Check("hang", sim.Hang(ParseInt(a.positional[0], "opcode")));
  } else if (sub == "firmware") {
    Arguments a(argc, argv, 3, {"--steps", "--fail"});
    a.Expect(1, "sim firmware ID [--steps N] [--fail STATUS]");
    int32_t steps = static_cast<int32_t>(
        ParseNumber(a.Option("--steps").value_or("10"), "steps", 0, 100000));
    // Without --fail a 0 is sent, the same value as the success status.
    int32_t fail = ParseInt(a.Option("--fail").value_or("0"), "status");
    Check("firmware", sim.Firmware(ParseId(a.positional[0]), steps, fail));
  } else if (sub == "event") {
    Arguments a(argc, argv, 3, {"--type", "--format", "--io", "--data", "--xml", "--xml-file"});
    a.Expect(1,
             "sim event KIND [--type N] [--format N] [--io N] [--data TEXT] [--xml TEXT] "
             "[--xml-file FILE]");
    // Tests whether the options are present, not what they hold, so an empty --xml together with
    // --xml-file is refused too.
    if (a.Option("--xml") && a.Option("--xml-file")) {
      throw UsageError("give either --xml or --xml-file");
    }
    // Checked locally so that a misspelt kind is a usage error with exit status 2 instead of a
    // status from the service.
    if (!EventKindFromName(a.positional[0])) {
      throw UsageError("unknown event kind '" + a.positional[0] + "'");
    }
    // An option that is not given counts as 0. The range is that of int16_t, so the cast keeps the
    // value.
    auto small = [&](const char* option, const char* what) {
      return static_cast<int16_t>(ParseNumber(a.Option(option).value_or("0"), what, -32768, 32767));
    };
    Check("event", sim.Event(a.positional[0], small("--type", "event type"),
                             small("--format", "format"), small("--io", "I/O data"),
                             Bytes(a.Option("--data").value_or("")),
                             a.Option("--xml-file") ? ReadFile(*a.Option("--xml-file"))
                                                    : a.Option("--xml").value_or("")));
  } else {
    throw UsageError("unknown sim command '" + sub + "'");
  }
  return 0;
}

// Prints or counts the events that reach a DBusOmbrel client.
class Monitor : public OmbrelEventHandler {
 public:
  // Quiet is set when --count is given: events are then counted but not printed, leaving the
  // summary as the only output.
  explicit Monitor(bool quiet) : quiet_(quiet) {}

  // Blocks until `count` events have arrived or the timeout ends, then returns the total so far. A
  // result below `count` therefore means a timeout; a result above it is possible when more events
  // arrive before the lock is regained. A count of 0 returns at once.
  long long Wait(long long count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so events counted before the
    // call are not missed and a spurious wake-up does not end the wait.
    done_.wait_for(lock, timeout, [&] { return received_ >= count; });
    return received_;
  }

  // The handlers differ only in the fields they print. All of them end in Line, which is where an
  // event is counted, so a new handler must reach it as well.
  void OnBarcodeEvent(int16_t t, std::string s) override { Text("BarcodeEvent", t, s); }
  void OnPnPEvent(int16_t t, std::string s) override { Text("PnPEvent", t, s); }
  void OnScanRmdEvent(int16_t t, std::string s) override { Text("ScanRMDEvent", t, s); }
  // The payload pointer is ignored here and in the other data events; only the size and the XML
  // are shown.
  void OnImageEvent(int16_t t, int32_t size, int16_t format, const void*, std::string s) override {
    Data("ImageEvent", t, size, format, s);
  }
  // Video events carry no format, so the shared layout prints format=0 for them.
  void OnVideoEvent(int16_t t, int32_t size, const void*, std::string s) override {
    Data("VideoEvent", t, size, 0, s);
  }
  void OnCommandResponseEvent(int16_t t, std::string s) override {
    Text("CommandResponseEvent", t, s);
  }
  void OnScannerNotificationEvent(int16_t t, std::string s) override {
    Text("ScannerNotificationEvent", t, s);
  }
  // to_string promotes the uint8_t to int, so the data byte appears as a number and not as a
  // character.
  void OnIoEvent(int16_t t, uint8_t d) override {
    Line("IOEvent type=" + std::to_string(t) + " data=" + std::to_string(d));
  }
  void OnBinaryDataEvent(int16_t t, int32_t size, int16_t format, const void*,
                         std::string s) override {
    Data("BinaryDataEvent", t, size, format, s);
  }
  void OnParameterBarcodeEvent(int16_t t, int32_t size, int16_t format, const void*,
                               std::string s) override {
    Data("ParameterBarcodeEvent", t, size, format, s);
  }

 private:
  // In quiet mode the empty line is just a way to count the event without building its text, which
  // keeps the cost per event low during a burst. Data does the same.
  void Text(const char* name, int16_t t, const std::string& xml) {
    if (quiet_) return Line("");
    Line(std::string(name) + " type=" + std::to_string(t) + " " + xml);
  }
  void Data(const char* name, int16_t t, int32_t size, int16_t format, const std::string& xml) {
    if (quiet_) return Line("");
    Line(std::string(name) + " type=" + std::to_string(t) + " size=" + std::to_string(size) +
         " format=" + std::to_string(format) + " " + xml);
  }
  // Prints first and counts second. The flush makes each event visible at once when standard
  // output is a pipe or a file, where it would otherwise sit in the buffer.
  void Line(const std::string& line) {
    if (!quiet_) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    // Guards the counter against Wait, which blocks its own thread while handlers run on another.
    // Changing it under the same mutex as the predicate keeps a wake-up from being lost.
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    done_.notify_all();
  }

  // Fixed at construction, so the handlers read it without the lock.
  const bool quiet_;
  std::mutex mutex_;
  std::condition_variable done_;
  long long received_ = 0;
};

// Takes no connection, because DBusOmbrel is the client here in place of the proxies the other
// commands use. All arguments are checked before the client is created.
int MonitorCommand(int argc, char** argv) {
  Arguments a(argc, argv, 2, {"--count", "--timeout", "--codes"});
  a.Expect(0, "monitor [--count N] [--timeout S] [--codes LIST]");
  std::optional<long long> count;
  if (auto c = a.Option("--count")) {
    count = ParseNumber(*c, "count", 0, std::numeric_limits<int32_t>::max());
  }
  // Validated even without --count, although only the counted wait uses it.
  auto timeout = std::chrono::seconds(
      ParseNumber(a.Option("--timeout").value_or("60"), "timeout", 1, 86400 * 365));
  std::string codes = a.Option("--codes").value_or("1,2,4,8,16,32");
  // The list is pasted unescaped into the request XML below; allowing only digits and commas keeps
  // markup out of it.
  if (codes.empty() || codes.find_first_not_of("0123456789,") != std::string::npos) {
    throw UsageError("--codes '" + codes + "' is not a comma-separated list of event codes");
  }
  // The request states how many codes follow: one more than the commas. The default
  // "1,2,4,8,16,32" has five commas and gives 6.
  std::size_t n = 1 + std::count(codes.begin(), codes.end(), ',');

  // Declared before the client, so it is destroyed after it and the handler pointer stays valid
  // for the client's whole life.
  Monitor monitor(count.has_value());
  DBusOmbrel client(&monitor, DBusOmbrel::Options{});
  // Preset to an error, so that a call which leaves the status untouched is not taken for a
  // success. It is set again before ExecCommand for the same reason.
  int32_t status = ombrel_status::kNotConnected;
  client.Open({1}, &status);
  Check("Open", status);
  std::string out;
  status = ombrel_status::kNotConnected;
  client.ExecCommand(service_opcode::kRegisterForEvents,
                     "<inArgs><cmdArgs><arg-int>" + std::to_string(n) + "</arg-int><arg-int>" +
                         codes + "</arg-int></cmdArgs></inArgs>",
                     &out, &status);
  Check("register for events", status);
  // Written to standard error so that standard output holds nothing but events.
  std::fprintf(stderr, "ombrelctl: monitoring events (codes %s)\n", codes.c_str());
  if (!count) {
    // In practice this runs until the process is signalled. A hundred years is about 3.2e18 ns,
    // which still fits a 64-bit nanosecond clock; a duration such as seconds::max() would overflow
    // when added to the current time.
    monitor.Wait(std::numeric_limits<long long>::max(), std::chrono::hours(24 * 365 * 100));
    return 0;
  }
  // The clock starts after registration has succeeded, so connection set-up is not part of the
  // reported time.
  auto start = std::chrono::steady_clock::now();
  long long received = monitor.Wait(*count, timeout);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("received %lld events in %.3f s\n", received, took.count());
  client.Close(&status);
  // The status of Close is not looked at; the exit status depends on the count alone.
  return received >= *count ? 0 : 1;
}

}  // namespace

// Maps outcomes to exit statuses: 0 for success, 2 for UsageError, 1 for Failure and for D-Bus
// errors. Help and version are answered before any connection is made.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    // Joined by the preprocessor's literal concatenation, so TAVRIN_VERSION has to be a string
    // literal.
    std::puts("ombrelctl " TAVRIN_VERSION);
    return 0;
  }
  try {
    // A mistyped command is a usage error whether or not a bus is there.
    if (command != "monitor" && command != "scanners" && command != "attr-get" &&
        command != "sim") {
      throw UsageError("unknown command '" + command + "'");
    }
    // Dispatched before the system bus connection is created, since this command brings its own
    // client.
    if (command == "monitor") return MonitorCommand(argc, argv);
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
    if (command == "scanners") {
      // The temporary exists only to refuse extra words and unknown options.
      Arguments(argc, argv, 2, {}).Expect(0, "scanners");
      return Scanners(*connection);
    }
    if (command == "attr-get") return AttrGet(*connection, Arguments(argc, argv, 2, {}));
    if (command == "sim") return Sim(*connection, argc, argv);
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ombrelctl: %s (try --help)\n", e.what());
    return 2;
  } catch (const Failure& e) {
    std::fprintf(stderr, "ombrelctl: %s\n", e.what());
    return 1;
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "ombrelctl: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
}
