/*
 * Writes small XML texts to a private directory, loads them with AgentConfiguration::Load, and
 * checks the elements, groups, timeouts and attribute ids that result. Most tests pass only the
 * inner text of log-elements to LoadElements, which wraps it in the outer tags, writes it and
 * returns the loaded configuration. Tests of the file itself or of the outer structure call Write
 * and Load directly. A refused file is expected to throw std::runtime_error with one fixed
 * message, whatever the cause, while missing sections load without complaint and leave everything
 * disabled.
 */
#include "config/agent_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compared in full, so a change of wording in the loader has to be repeated here.
constexpr const char* kLoadError =
    "Could not load the Tavrin configuration file. Invalid format or File not present.";

// Writes configuration texts into a private temporary directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time apart.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tavrin_config_" + std::to_string(std::random_device()()));
    // create_directory returns false for a directory that already exists, so a clash of names
    // stops the test here instead of mixing its files with others.
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    dir_ = dir.string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The number of files written so far goes into the name, as in config0.xml and config1.xml, so
  // paths returned earlier stay valid and keep their content.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/config" + std::to_string(files_.size()) + ".xml";
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

  // Loads `log_elements`, the inner text of config/settings/log-elements.
  AgentConfiguration LoadElements(const std::string& log_elements) {
    AgentConfiguration config;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(config.Load(Write("<config><settings><log-elements>" + log_elements +
                                  "</log-elements></settings></config>")));
    return config;
  }

  std::string dir_;
  // Its size gives the number of the next file, so entries must not be removed while a test runs.
  std::vector<std::string> files_;
};

// Reduces a group to its ids, in order, for comparison with a plain list. On the way it checks
// that no value is filled in yet: the configuration supplies only ids.
std::vector<int32_t> Ids(const LogGroup& group) {
  std::vector<int32_t> ids;
  for (const AttributeValue& attribute : group.attributes) {
    EXPECT_TRUE(attribute.value.empty());
    ids.push_back(attribute.id);
  }
  return ids;
}

// Checks the state of elements that no file has set. The kind is 0 at every index, because an
// element gets its own kind only when it is read. The timeout is 0 for on-config-name-change too:
// its default of 500 is applied on reading the element, not before.
void ExpectAllDisabled(const AgentConfiguration& config) {
  for (int k = 0; k < kLogElementKindCount; ++k) {
    SCOPED_TRACE(AgentConfiguration::kElementNames[k]);
    EXPECT_FALSE(config.elements[k].enabled);
    EXPECT_EQ(config.elements[k].timeout, 0);
    EXPECT_EQ(config.elements[k].kind, 0);
    EXPECT_TRUE(config.elements[k].groups.empty());
  }
}

TEST_F(ConfigFileTest, DefaultsBeforeLoad) {
  AgentConfiguration config;
  ExpectAllDisabled(config);
  EXPECT_EQ(config.config_file_name, "Tavrin-Config.xml");
  EXPECT_EQ(config.default_config_name_timeout, 500);
  // The id that loading adds to the id text of check-health groups, kept as text for that reason.
  EXPECT_EQ(config.config_name_attribute_id, "616");
}

TEST_F(ConfigFileTest, UnreadableOrMalformedFileThrowsOneMessage) {
  const std::vector<std::string> texts = {
      "",                          // empty file
      "   \n",                     // no element at all
      "<!-- only a comment -->",   // still no document element
      "plain text",
      "<config><settings>",        // unclosed
      "<config></settings>",       // mismatched
      "<config a=\"1></config>",   // broken attribute
  };
  // The directory itself serves as a path that exists but cannot be read as a file.
  std::vector<std::string> paths = {dir_ + "/missing.xml", dir_};  // missing file, a directory
  for (const std::string& text : texts) paths.push_back(Write(text));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    AgentConfiguration config;
    try {
      config.Load(path);
      // Reached only if Load returns normally. An exception of another type is not caught below
      // and fails the test too.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), kLoadError);
    }
  }
}

// Only regular files of at most kMaxConfigFileBytes are read: a FIFO would
// block the start for ever, an endless device would take all memory.
TEST_F(ConfigFileTest, OnlyRegularFilesUpToTheLimitAreRead) {
  // A complete document whose one setting can be checked after loading. White space after the root
  // element is legal XML, so spaces can pad it to a chosen size.
  const std::string head = "<config><settings><log-elements><on-barcode enabled=\"1\"/>"
                           "</log-elements></settings></config>";
  // The padding is the limit less the length of the head, so the file has exactly
  // kMaxConfigFileBytes bytes and must still load.
  const std::string at_limit = Write(head + std::string(kMaxConfigFileBytes - head.size(), ' '));
  // One byte longer than the file above. Its XML is just as valid, so only the size can be the
  // reason for refusing it.
  std::vector<std::string> refused = {
      Write(head + std::string(kMaxConfigFileBytes - head.size() + 1, ' '))};
  std::vector<std::string> loaded = {at_limit};
#ifndef _WIN32
  const std::string fifo = dir_ + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string endless = dir_ + "/endless.xml";
  // The link leads to a device that never ends, so what counts is the type of the target and not
  // that of the link.
  std::filesystem::create_symlink("/dev/zero", endless);
  // A link as such is no reason to refuse a configuration: this one leads to a regular file and
  // must load.
  const std::string link_to_file = dir_ + "/link.xml";
  std::filesystem::create_symlink(at_limit, link_to_file);
  refused.insert(refused.end(), {fifo, endless});
  loaded.push_back(link_to_file);
#endif

  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    AgentConfiguration config;
    try {
      config.Load(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), kLoadError);
    }
  }
  for (const std::string& path : loaded) {
    SCOPED_TRACE(path);
    AgentConfiguration config;
    EXPECT_TRUE(config.Load(path));
    // Shows that the content was parsed, which the return value alone would not.
    EXPECT_TRUE(config.elements[kOnBarcode].enabled);
  }
}

TEST_F(ConfigFileTest, FailedLoadLeavesEarlierElementsUnchanged) {
  AgentConfiguration config;
  ASSERT_TRUE(config.Load(Write(
      "<config><settings><log-elements><on-barcode enabled=\"1\"><group model=\"M\"/>"
      "</on-barcode></log-elements></settings></config>")));
  // The second file breaks off after its first tag. Load must throw without having cleared or
  // replaced what the first file set, so a failed reload keeps the old settings.
  EXPECT_THROW(config.Load(Write("<config>")), std::runtime_error);
  EXPECT_TRUE(config.elements[kOnBarcode].enabled);
  ASSERT_EQ(config.elements[kOnBarcode].groups.size(), 1u);
  EXPECT_EQ(config.elements[kOnBarcode].groups[0].model, "M");
}

TEST_F(ConfigFileTest, EncodingIsDetectedFromTheFirstBytes) {
  const std::string ascii =
      "<config><settings><log-elements><on-barcode enabled=\"y\"/></log-elements></settings>"
      "</config>";
  // Without the two mark bytes the text would be read as single bytes with zeros between them.
  std::string utf16 = "\xFF\xFE";  // little-endian byte order mark
  // In little-endian UTF-16 an ASCII character is its own byte followed by a zero byte, so "<"
  // becomes 3C 00. The braces make a string of exactly these two characters.
  for (const char c : ascii) utf16 += std::string{c, '\0'};
  AgentConfiguration config;
  ASSERT_TRUE(config.Load(Write(utf16)));
  EXPECT_TRUE(config.elements[kOnBarcode].enabled);
}

TEST_F(ConfigFileTest, MissingSectionsLoadWithEverythingDisabled) {
  // Stands in places where it must not be found. If the loader looked there, on-barcode would be
  // enabled and ExpectAllDisabled would fail.
  const std::string enabled_barcode = "<on-barcode enabled=\"1\"><group/></on-barcode>";
  const std::vector<std::string> texts = {
      "<config/>",
      "<config><settings/></config>",
      "<config><settings><spd_log/></settings></config>",
      "<other><settings><log-elements>" + enabled_barcode + "</log-elements></settings></other>",
      "<Config><settings><log-elements>" + enabled_barcode + "</log-elements></settings></Config>",
      "<config><log-elements>" + enabled_barcode + "</log-elements></config>",
      // Only the first settings element is read.
      "<config><settings/><settings><log-elements>" + enabled_barcode +
          "</log-elements></settings></config>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    AgentConfiguration config;
    // Load reports success although nothing was read: a well-formed file without the expected
    // sections is not an error. The root name is matched exactly, so "Config" counts as missing.
    EXPECT_TRUE(config.Load(Write(text)));
    ExpectAllDisabled(config);
  }
}

TEST_F(ConfigFileTest, EveryKindLandsAtItsIndex) {
  std::string text;
  for (int k = 0; k < kLogElementKindCount; ++k) {
    // Every kind gets values of its own: index 2 has timeout 102 and serial S2. Two elements
    // stored in each other's place would therefore be noticed.
    text += std::string("<") + AgentConfiguration::kElementNames[k] + " enabled=\"true\" timeout=\"" +
            std::to_string(100 + k) + "\"><group serial=\"S" + std::to_string(k) + "\"/></" +
            AgentConfiguration::kElementNames[k] + ">";
  }
  // Names are compared exactly; unknown names are skipped.
  text += "<on-Barcode timeout=\"1\"><group/></on-Barcode><unknown enabled=\"1\"/>";
  const AgentConfiguration config = LoadElements(text);
  for (int k = 0; k < kLogElementKindCount; ++k) {
    SCOPED_TRACE(AgentConfiguration::kElementNames[k]);
    const LogElement& element = config.elements[k];
    EXPECT_EQ(element.kind, k);
    EXPECT_TRUE(element.enabled);
    EXPECT_EQ(element.timeout, 100 + k);
    // The group of the wrongly spelled on-Barcode element must not have been added to on-barcode,
    // which would then hold two.
    ASSERT_EQ(element.groups.size(), 1u);
    EXPECT_EQ(element.groups[0].serial, "S" + std::to_string(k));
  }
}

// Only y, Y, t, T or 1 as the very first character enables an element. So "10" counts as true,
// while "on" and "enabled" do not, and " 1" is false because leading white space is not skipped.
TEST_F(ConfigFileTest, EnabledReadsTheFirstCharacter) {
  const struct {
    const char* attribute;  // nullptr: no attribute
    bool enabled;
  } cases[] = {
      {"Yes", true},  {"yes", true},   {"true", true}, {"True", true}, {"1", true},
      {"y", true},    {"10", true},    {nullptr, false}, {"on", false}, {"false", false},
      {"0", false},   {"", false},     {" 1", false},  {"no", false},  {"enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute ? c.attribute : "(absent)");
    const std::string attribute =
        c.attribute ? std::string(" enabled=\"") + c.attribute + "\"" : std::string();
    const AgentConfiguration config = LoadElements("<get-statistics" + attribute + "/>");
    EXPECT_EQ(config.elements[kGetStatistics].enabled, c.enabled);
    EXPECT_EQ(config.elements[kGetStatistics].kind, kGetStatistics);
  }
}

TEST_F(ConfigFileTest, TimeoutRules) {
  const struct {
    const char* element;
    const char* timeout;  // nullptr: no attribute
    // As wide as the stored field, which makes the order of steps visible: cut to 16 bits first,
    // 65537 would become 1, but it is limited first and gives 60000. The other kinds have no such
    // limit and saturate, so 70000 gives 65535. Reading stops at the first character that does not
    // belong to the number, so "+42ms" gives 42.
    uint16_t expected;
  } cases[] = {
      // The configuration-name watch has a default and a limit...
      {"on-config-name-change", nullptr, 500},
      {"on-config-name-change", "0", 500},
      {"on-config-name-change", "", 500},
      {"on-config-name-change", "abc", 500},
      {"on-config-name-change", "-5", 500},       // negative reads as 0
      {"on-config-name-change", "0x3E8", 1000},
      {"on-config-name-change", "0X3e8", 1000},
      {"on-config-name-change", "  42", 42},
      {"on-config-name-change", "+42ms", 42},
      {"on-config-name-change", "1", 1},
      {"on-config-name-change", "60000", 60000},
      {"on-config-name-change", "60001", 60000},
      {"on-config-name-change", "70000", 60000},
      {"on-config-name-change", "65537", 60000},  // limited before the 16-bit store
      {"on-config-name-change", "4294967295", 60000},
      {"on-config-name-change", "99999999999", 60000},  // saturates, then limited
      // ...other kinds have neither.
      {"get-statistics", "7", 7},
      {"get-statistics", nullptr, 0},
      {"get-statistics", "0", 0},
      {"check-health", "70000", 65535},
      {"on-barcode", "-5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " timeout=" + (c.timeout ? c.timeout : "(absent)"));
    const std::string attribute =
        c.timeout ? std::string(" timeout=\"") + c.timeout + "\"" : std::string();
    const AgentConfiguration config =
        LoadElements(std::string("<") + c.element + attribute + "/>");
    // Finds the index of the element by its name. The search has no end of its own, so each name
    // in the table must be one of kElementNames.
    int kind = 0;
    while (AgentConfiguration::kElementNames[kind] != std::string(c.element)) ++kind;
    EXPECT_EQ(config.elements[kind].timeout, c.expected);
  }
}

// The loader accepts an attribute given twice in one tag and keeps the later value, for elements
// and groups alike: enabled "1" followed by "0" ends as disabled.
TEST_F(ConfigFileTest, RepeatedAttributeTakesItsLastValue) {
  const AgentConfiguration config = LoadElements(
      "<on-attach enabled=\"1\" timeout=\"9\" enabled=\"0\" timeout=\"12\">"
      "<group model=\"A\" model=\"B\" serial=\"\" schedule=\"x\" schedule=\"* * * * * *\"/>"
      "</on-attach>");
  const LogElement& element = config.elements[kOnAttach];
  EXPECT_FALSE(element.enabled);
  EXPECT_EQ(element.timeout, 12);
  ASSERT_EQ(element.groups.size(), 1u);
  EXPECT_EQ(element.groups[0].model, "B");
  EXPECT_EQ(element.groups[0].serial, "");
  EXPECT_EQ(element.groups[0].schedule, "* * * * * *");
}

// A second element of the same kind replaces the settings but adds to the groups. It has no
// attributes here, so enabled and timeout fall back to false and 0 instead of keeping the first
// element's values.
TEST_F(ConfigFileTest, RepeatedKindTakesLastSettingsAndAllGroups) {
  const AgentConfiguration config = LoadElements(
      "<get-statistics enabled=\"1\" timeout=\"5\">"
      "<group model=\"first\" schedule=\"0 * * * * *\"/><group model=\"second\"/>"
      "</get-statistics>"
      "<on-barcode enabled=\"1\"/>"
      "<get-statistics><group model=\"third\"/></get-statistics>");
  const LogElement& element = config.elements[kGetStatistics];
  EXPECT_FALSE(element.enabled);
  EXPECT_EQ(element.timeout, 0);
  // Two groups from the first element and one from the second, in document order. The on-barcode
  // element between them makes no difference.
  ASSERT_EQ(element.groups.size(), 3u);
  EXPECT_EQ(element.groups[0].model, "first");
  EXPECT_EQ(element.groups[0].schedule, "0 * * * * *");
  EXPECT_EQ(element.groups[1].model, "second");
  EXPECT_EQ(element.groups[2].model, "third");
  EXPECT_TRUE(config.elements[kOnBarcode].enabled);
}

TEST_F(ConfigFileTest, EveryChildElementIsAGroup) {
  const AgentConfiguration config = LoadElements(
      "<on-attach>"
      "<group model=\"g\"/><anything model=\"a\" colour=\"red\"/>"
      "<scanner-attribute-ids>1,2</scanner-attribute-ids>"
      "</on-attach>");
  const std::vector<LogGroup>& groups = config.elements[kOnAttach].groups;
  // The name of a child is not looked at, so even scanner-attribute-ids placed directly under
  // on-attach becomes a group, with no model. The unknown attribute colour is ignored.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].model, "g");
  EXPECT_EQ(groups[1].model, "a");
  EXPECT_TRUE(groups[1].attribute_ids.empty());
  EXPECT_TRUE(groups[2].model.empty());
}

TEST_F(ConfigFileTest, CheckHealthGroupsAlsoRequestTheConfigurationName) {
  const AgentConfiguration config = LoadElements(
      "<check-health enabled=\"1\">"
      "<group><scanner-attribute-ids>533,534</scanner-attribute-ids></group>"
      "<group/>"
      "<group><scanner-attribute-ids></scanner-attribute-ids></group>"
      "</check-health>"
      "<get-statistics><group><scanner-attribute-ids>533,534</scanner-attribute-ids></group>"
      "</get-statistics>");
  const std::vector<LogGroup>& health = config.elements[kCheckHealth].groups;
  ASSERT_EQ(health.size(), 3u);
  // The id is added to the text only. The parsed list below still holds just the ids from the
  // file, so the two differ on purpose for check-health.
  EXPECT_EQ(health[0].attribute_ids, "533,534,616");
  EXPECT_EQ(Ids(health[0]), (std::vector<int32_t>{533, 534}));
  // The comma is added even when there is nothing before it, so a group without ids holds ",616"
  // and not "616". An empty ids element gives the same.
  EXPECT_EQ(health[1].attribute_ids, ",616");
  EXPECT_TRUE(health[1].attributes.empty());
  EXPECT_EQ(health[2].attribute_ids, ",616");
  const LogGroup& statistics = config.elements[kGetStatistics].groups.at(0);
  // Other kinds keep their text unchanged.
  EXPECT_EQ(statistics.attribute_ids, "533,534");
  EXPECT_EQ(Ids(statistics), (std::vector<int32_t>{533, 534}));
}

// Numbers are read one after another, and one comma right after a number is skipped. White space
// before a number is allowed, so " 533,\n 534" gives both ids, but in "533 ,534" the blank hides
// the comma and the list ends at 533. The first thing that is not a 32-bit number ends the list,
// and the ids before it are kept.
TEST_F(ConfigFileTest, AttributeIdsAreReadAsANumberStream) {
  const struct {
    const char* text;
    std::vector<int32_t> ids;
  } cases[] = {
      {"533,534,535", {533, 534, 535}},
      {"533, 534,535", {533, 534, 535}},
      {" 533,\n 534", {533, 534}},
      {"533,534,", {533, 534}},
      {"-1,+2", {-1, 2}},
      {"533;534", {533}},
      {"533,,534", {533}},
      {"533 ,534", {533}},  // only a comma right after a number is skipped
      {"533x,534", {533}},
      {"abc", {}},
      {"", {}},
      {"2147483647,1", {2147483647, 1}},
      {"2147483648,1", {}},  // outside 32 bits ends the list
      {"1,-2147483649", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const AgentConfiguration config = LoadElements(
        std::string("<get-statistics><group><scanner-attribute-ids>") + c.text +
        "</scanner-attribute-ids></group></get-statistics>");
    const LogGroup& group = config.elements[kGetStatistics].groups.at(0);
    EXPECT_EQ(group.attribute_ids, c.text);  // kept exactly, white space included
    EXPECT_EQ(Ids(group), c.ids);
  }
}

// A CDATA section counts as text, and a second ids element in the same group is ignored. Text
// inside a nested element is passed over: with <x>1</x>2,3 the first text that belongs to the ids
// element itself is "2,3".
TEST_F(ConfigFileTest, AttributeIdsComeFromTheFirstTextOfTheFirstIdsElement) {
  const AgentConfiguration config = LoadElements(
      "<get-statistics>"
      "<group><scanner-attribute-ids><![CDATA[7,8]]></scanner-attribute-ids>"
      "<scanner-attribute-ids>9</scanner-attribute-ids></group>"
      "<group><scanner-attribute-ids><x>1</x>2,3</scanner-attribute-ids></group>"
      "</get-statistics>");
  const std::vector<LogGroup>& groups = config.elements[kGetStatistics].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].attribute_ids, "7,8");
  EXPECT_EQ(Ids(groups[0]), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(groups[1].attribute_ids, "2,3");
}

}  // namespace
