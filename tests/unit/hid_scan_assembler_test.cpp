/*
 * Feeds hand-built HID reports to a HidScanAssembler and checks which scans and problem texts come
 * back. Layouts come from parsing the sample descriptors, while the report bytes are placed at
 * literal offsets, so an error in the parsed offsets shows up as a wrong scan. A table of report
 * series drives the layout with ids and count, and separate tests cover the two other layouts and
 * Reset. The assembler keeps an unfinished scan between Feed calls, so the order of reports within
 * a test matters.
 */
#include "ombreld/devices/decode/hid_scan_assembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ombreld/devices/decode/hid_report_descriptor.h"
#include "tests/unit/hid_descriptors.h"

using ombrel_decode::HidScanAssembler;
using ombrel_decode::ScannedDataLayout;

namespace {

// A failed parse is recorded without stopping the test, so the layout is returned even then and
// later failures may only follow from this one.
ScannedDataLayout LayoutOf(const std::vector<uint8_t>& descriptor) {
  const auto info = ombrel_decode::ParseHidReportDescriptor(descriptor.data(), descriptor.size());
  EXPECT_TRUE(info.ok()) << info.error;
  return info.layout;
}

// One report of the 64-byte layout with ids and count ([0] id 2, [1] count,
// [2..4] AIM, [5..60] data, [63] bit 0 continued), written by hand from
// that layout rather than through the decoder's own offsets.
struct Report {
  std::string aim = "]E0";
  std::string data;
  // A negative value marks "not set", because 0 is a real count that a case needs to send.
  int count = -1;  // -1: data.size()
  bool continued = false;
  uint8_t id = 2;
  std::size_t size = 64;
};

std::vector<uint8_t> Bytes(const Report& r) {
  std::vector<uint8_t> bytes(64, 0);
  bytes[0] = r.id;
  // The count goes out in one byte, so a case can claim at most 255. Data longer than 56 bytes
  // would be cut below, but its full size would still be written here.
  bytes[1] = static_cast<uint8_t>(r.count >= 0 ? r.count : static_cast<int>(r.data.size()));
  for (std::size_t i = 0; i < r.aim.size() && i < 3; ++i) bytes[2 + i] = static_cast<uint8_t>(r.aim[i]);
  for (std::size_t i = 0; i < r.data.size() && i < 56; ++i) bytes[5 + i] = static_cast<uint8_t>(r.data[i]);
  bytes[63] = r.continued ? 0x01 : 0x00;
  // Cutting comes last because the writes above need all 64 bytes. A size of 40 leaves the id and
  // count intact but loses the end of the data field and the continued bit.
  bytes.resize(r.size);
  return bytes;
}

// What the assembler gives for a series of reports: the scans as
// "aim|data" and how many reports came with a problem.
struct Outcome {
  std::vector<std::string> scans;
  std::vector<std::string> problems;
};

// The caller owns the assembler, so a chain left open by one call carries on into the next.
Outcome FeedAll(HidScanAssembler* assembler, const std::vector<Report>& reports) {
  Outcome out;
  for (const Report& r : reports) {
    const std::vector<uint8_t> bytes = Bytes(r);
    const HidScanAssembler::Result result = assembler->Feed(bytes.data(), bytes.size());
    if (result.scan) out.scans.push_back(result.scan->aim_identifier + "|" + result.scan->data);
    // Checked separately from the scan, since one report can give both: a count of 200 is clamped
    // and its 56 bytes are still delivered.
    if (!result.problem.empty()) out.problems.push_back(result.problem);
  }
  return out;
}

// Exactly fills the data field, so two such reports join to 112 bytes, the figure the cap cases
// are built on.
const std::string k56(56, 'x');

struct JoinCase {
  const char* name;
  // The limit is inclusive and applies to the joined data: 112 bytes pass a limit of 112.
  std::size_t max_scan_bytes;
  std::vector<Report> reports;
  std::vector<std::string> scans;
  std::vector<const char*> problems;  // a part of each problem, in order
};

class Join : public testing::TestWithParam<JoinCase> {};

TEST_P(Join, ReportsBecomeScans) {
  const JoinCase& c = GetParam();
  HidScanAssembler assembler(LayoutOf(hid_descriptors::WithIdsAndCount()), c.max_scan_bytes);
  const Outcome out = FeedAll(&assembler, c.reports);
  EXPECT_EQ(out.scans, c.scans);
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(out.problems.size(), c.problems.size());
  for (std::size_t i = 0; i < c.problems.size(); ++i) {
    EXPECT_NE(out.problems[i].find(c.problems[i]), std::string::npos) << out.problems[i];
  }
  // Holds for each series because its last report has the continued bit clear, which ends even a
  // chain that was dropped.
  EXPECT_FALSE(assembler.in_scan());
}

// Leaves the id, size and count at their defaults. The With helpers below take and return a report
// by value, so they can wrap this call inside the table.
Report R(std::string aim, std::string data, bool continued = false) {
  Report r;
  r.aim = std::move(aim);
  r.data = std::move(data);
  r.continued = continued;
  return r;
}
Report WithCount(Report r, int count) {
  r.count = count;
  return r;
}
Report WithId(Report r, uint8_t id) {
  r.id = id;
  return r;
}
Report WithSize(Report r, std::size_t size) {
  r.size = size;
  return r;
}

// Literals are split after a hex escape so that it doesn't swallow the digits that follow. Binary
// strings carry explicit lengths because of their NUL: 6 data bytes, plus 4 for "]d2|", make the
// expected 10. Case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reports, Join,
    testing::Values(
        JoinCase{"one_report", 65536, {R("]E0", "4006381333931")}, {"]E0|4006381333931"}, {}},
        JoinCase{"binary_data_kept",
                 65536,
                 {R("]d2", std::string("\x1d" "01\0" "9\xff", 6))},
                 {std::string("]d2|\x1d" "01\0" "9\xff", 10)},
                 {}},
        JoinCase{"continued_chain_joined_aim_of_the_first",
                 65536,
                 {R("]Q1", k56, true), R("]Q1", k56, true), R("", "tail")},
                 {"]Q1|" + k56 + k56 + "tail"},
                 {}},
        JoinCase{"count_zero_in_the_middle",
                 65536,
                 {R("]C0", "ab", true), WithCount(R("]C0", "zz", true), 0), R("]C0", "cd")},
                 {"]C0|abcd"},
                 {}},
        JoinCase{"count_below_the_data_honoured",
                 65536, {WithCount(R("]A0", "ABCDEF"), 3)}, {"]A0|ABC"}, {}},
        JoinCase{"count_beyond_the_field_clamped",
                 65536,
                 {WithCount(R("]E0", k56), 200)},
                 {"]E0|" + k56},
                 {"byte count 200 is beyond the 56-byte data field; clamped"}},
        JoinCase{"no_aim", 65536, {R("", "plain")}, {"|plain"}, {}},
        JoinCase{"unprintable_aim_dropped", 65536, {R("]\x01" "0", "x")}, {"|x"}, {}},
        JoinCase{"empty_scan_not_delivered", 65536, {R("]E0", "")}, {}, {}},
        JoinCase{"other_report_ids_ignored",
                 65536,
                 {R("]C0", "ab", true), WithId(R("]E0", "noise"), 1), R("]C0", "cd")},
                 {"]C0|abcd"},
                 {}},
        JoinCase{"short_report_drops_the_chain",
                 65536,
                 {R("]C0", "ab", true), WithSize(R("]C0", "cd"), 40), R("]E0", "next")},
                 {"]E0|next"},
                 {"report of 40 bytes is shorter than the 64-byte scanned-data report; the "
                  "scan in progress is dropped"}},
        // 56 + 56 > 100: dropped at the second report; the third ends the
        // dropped chain; the fourth is a scan of its own.
        JoinCase{"endless_chain_capped_then_resynchronised",
                 100,
                 {R("]Q1", k56, true), R("]Q1", k56, true), R("]Q1", "rest"),
                  R("]E0", "next")},
                 {"]E0|next"},
                 {"scan longer than 100 bytes dropped (112 bytes so far)"}},
        JoinCase{"exactly_the_cap_is_delivered",
                 112,
                 {R("]Q1", k56, true), R("]Q1", k56)},
                 {"]Q1|" + k56 + k56},
                 {}}),
    [](const testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

TEST(HidScanAssembler, LayoutWithoutIdsOrCountStripsPaddingOnTheLastReportOnly) {
  // [0..2] AIM, [3..34] data, [35] bit 0 continued.
  HidScanAssembler assembler(LayoutOf(hid_descriptors::NoIdsNoCount()));
  // Byte 34, the last of the 32 data bytes, keeps its zero from here.
  std::vector<uint8_t> first(36, 0);
  first[0] = ']';
  first[1] = 'L';
  first[2] = '2';
  for (int i = 0; i < 31; ++i) first[3 + i] = 'p';  // a full field ending in NUL
  first[35] = 0x01;
  std::vector<uint8_t> last(36, 0);
  last[3] = 'e';
  last[4] = 'n';
  last[5] = 'd';

  EXPECT_FALSE(assembler.Feed(first.data(), first.size()).scan);
  // 31 letters and the NUL: with no count field, a trailing NUL in a continued report is kept as
  // data.
  EXPECT_EQ(assembler.pending_bytes(), 32u);
  const HidScanAssembler::Result result = assembler.Feed(last.data(), last.size());
  ASSERT_TRUE(result.scan);
  EXPECT_EQ(result.scan->aim_identifier, "]L2");
  // 31 + 1 + 3 bytes: the last report's 29 trailing NULs are gone, and its blank AIM field has not
  // replaced the first one.
  EXPECT_EQ(result.scan->data, std::string(31, 'p') + std::string(1, '\0') + "end");
  EXPECT_TRUE(result.problem.empty());
}

TEST(HidScanAssembler, UnalignedFieldsAreReadBitByBit) {
  // Report id 7, [1..2] count (16 bits), continued at bit 27, AIM at
  // bytes 4..6, data from byte 7.
  HidScanAssembler assembler(LayoutOf(hid_descriptors::UnusualForms()));
  std::vector<uint8_t> report(27, 0);
  report[0] = 7;
  report[1] = 3;  // count 3, little-endian
  // Bit 27 is bit 3 of byte 3, as 3 * 8 + 3 = 27.
  report[3] = 0x08;  // bit 27: continued
  report[4] = ']';
  report[5] = 'e';
  report[6] = '0';
  report[7] = '0';
  report[8] = '1';
  report[9] = '9';
  EXPECT_FALSE(assembler.Feed(report.data(), report.size()).scan);
  // The same buffer is sent again as the end of the chain. Only the first data byte changes, so
  // "019" and "!19" can be told apart in the joined result.
  report[3] = 0x00;
  report[7] = '!';
  const auto result = assembler.Feed(report.data(), report.size());
  ASSERT_TRUE(result.scan);
  EXPECT_EQ(result.scan->aim_identifier, "]e0");
  EXPECT_EQ(result.scan->data, "019!19");
}

TEST(HidScanAssembler, ResetForgetsTheChainAndEmptyReadsAreHarmless) {
  HidScanAssembler assembler(LayoutOf(hid_descriptors::WithIdsAndCount()));
  FeedAll(&assembler, {R("]C0", "old", true)});
  // Proves that a chain is really open, without which the check after Reset would show nothing.
  EXPECT_TRUE(assembler.in_scan());
  assembler.Reset();
  EXPECT_FALSE(assembler.in_scan());
  EXPECT_TRUE(assembler.Feed(nullptr, 0).problem.empty());  // with ids: no report of ours
  const Outcome out = FeedAll(&assembler, {R("]C0", "new")});
  // A surviving chain would give "oldnew" here.
  EXPECT_EQ(out.scans, std::vector<std::string>{"]C0|new"});

  HidScanAssembler without_ids(LayoutOf(hid_descriptors::NoIdsNoCount()));
  // Without ids, an empty read can't be put down to some other report, so it counts as a problem.
  EXPECT_EQ(without_ids.Feed(nullptr, 0).problem, "empty report");
}

}  // namespace
