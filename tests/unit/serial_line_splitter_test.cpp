/*
 * Feeds SerialLineSplitter raw bytes in chosen reads and checks the lines, problem count and
 * pending state that come out. The table cases share one body, which carries a single splitter
 * through the reads of its case, so whatever one read leaves unfinished meets the next. The last
 * test covers what the table leaves out: the time-out, the reset and a null read.
 */
#include "ombreld/devices/decode/serial_line_splitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using ombrel_decode::SerialLineSplitter;

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;  // one Feed each
  std::size_t max_line_bytes;
  std::vector<std::string> lines;
  std::size_t problems;
  bool pending_after;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, ReadsBecomeLines) {
  const SplitCase& c = GetParam();
  SerialLineSplitter splitter(c.max_line_bytes);
  std::vector<std::string> lines;
  std::size_t problems = 0;
  // Lines and problems are summed over the reads, so a case states what comes out in total, not
  // which read gave it.
  for (const std::string& read : c.reads) {
    auto result = splitter.Feed(reinterpret_cast<const uint8_t*>(read.data()), read.size());
    lines.insert(lines.end(), result.lines.begin(), result.lines.end());
    problems += result.problems.size();
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(problems, c.problems);
  EXPECT_EQ(splitter.pending(), c.pending_after);
}

// Far longer than the input of the cases that use it, so the cap plays no part in them.
constexpr std::size_t kBig = 65536;

// The literal in bytes_kept is broken before "b" because b is a hex digit and would join \xff. Its
// length of 6 is given since a plain C string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Terminators, Split,
    testing::Values(
        SplitCase{"lf", {"abc\n"}, kBig, {"abc"}, 0, false},
        SplitCase{"cr", {"abc\r"}, kBig, {"abc"}, 0, false},
        SplitCase{"crlf", {"abc\r\ndef\r\n"}, kBig, {"abc", "def"}, 0, false},
        SplitCase{"crlf_split_across_reads", {"abc\r", "\ndef\r", "\n"}, kBig, {"abc", "def"}, 0,
                  false},
        SplitCase{"line_split_across_reads", {"ab", "c", "d\n"}, kBig, {"abcd"}, 0, false},
        SplitCase{"lf_cr_is_two_terminators", {"a\n\rb\n"}, kBig, {"a", "b"}, 0, false},
        SplitCase{"empty_lines_skipped", {"\n\r\n\r\rx\n\n"}, kBig, {"x"}, 0, false},
        SplitCase{"bytes_kept", {std::string("a\0\x1d\xff" "b\r", 6)}, kBig,
                  {std::string("a\0\x1d\xff" "b", 5)}, 0, false},
        SplitCase{"no_terminator_yet", {"abc"}, kBig, {}, 0, true},
        SplitCase{"exactly_the_cap", {"abcd\n"}, 4, {"abcd"}, 0, false},
        SplitCase{"over_the_cap_dropped_then_resync", {"abcdefg\nxy\n"}, 4, {"xy"}, 1, false},
        SplitCase{"over_the_cap_across_reads", {"abc", "def", "ghi", "\r\nok\r\n"}, 4, {"ok"}, 1,
                  false}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// With a cap of 4, "abcdefgh" is dropped and the time-out returns nothing, yet it ends that line:
// "ok" then arrives whole instead of being taken for the dropped line's tail.
TEST(SerialLineSplitter, TimeOutCompletesTheLineInProgressButNotADroppedOne) {
  SerialLineSplitter splitter(4);
  const std::string partial = "abc";
  splitter.Feed(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());
  EXPECT_EQ(splitter.TimeOut(), "abc");
  EXPECT_EQ(splitter.TimeOut(), std::nullopt);

  const std::string too_long = "abcdefgh";
  splitter.Feed(reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size());
  EXPECT_EQ(splitter.TimeOut(), std::nullopt);
  const std::string next = "ok\n";
  EXPECT_EQ(splitter.Feed(reinterpret_cast<const uint8_t*>(next.data()), next.size()).lines,
            std::vector<std::string>{"ok"});

  splitter.Feed(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());
  splitter.Reset();
  EXPECT_FALSE(splitter.pending());
  EXPECT_TRUE(splitter.Feed(nullptr, 5).lines.empty());
}

}  // namespace
