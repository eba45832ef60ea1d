/*
 * Pins down how a three-character AIM identifier such as "]E0" becomes a barcode type. Two
 * parameterised tables drive the mapping, one from the identifier alone and one with the scanned
 * data beside it, and both compare the name that BarcodeTypeName gives for the resulting code.
 * Plain tests then cover the parsing of a prefix at the front of a text, and the combined step
 * that removes the prefix and types what remains. The cases share no state, so they can run in any
 * order.
 */
#include "ombreld/devices/decode/aim_symbology.h"

#include <gtest/gtest.h>

#include <string>

#include "service/service_xml.h"

using ombrel_decode::BarcodeTypeFromAim;

namespace {

// Checked through the agent's own name table, so a code that names another
// symbology there is caught.
struct AimCase {
  // Becomes the last part of the test's name through the lambda below, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  const char* identifier;
  const char* type_name;  // what the agent logs for the code
};

class AimToType : public testing::TestWithParam<AimCase> {};

// No data is passed here, so the identifier alone decides: "]E3" gives plain EAN-13, though with
// 15 digits beside it the other table expects a supplemental type.
TEST_P(AimToType, MapsToTheAgentsName) {
  const AimCase& c = GetParam();
  EXPECT_EQ(BarcodeTypeName(BarcodeTypeFromAim(c.identifier)), c.type_name);
}

// An exact identifier must win over its family: "]C1" is EAN-128 while "]C0" is CODE 128, and
// "]E4" is EAN-8 while "]E0" is EAN-13.
INSTANTIATE_TEST_SUITE_P(
    Table, AimToType,
    testing::Values(
        // Exact identifiers.
        AimCase{"ean13", "]E0", "EAN-13"}, AimCase{"ean8", "]E4", "EAN-8"},
        AimCase{"gs1_128", "]C1", "EAN-128"}, AimCase{"isbt_concatenated", "]C4", "ISBT-128 CON"},
        AimCase{"code39_full_ascii", "]A4", "CODE 39 FULL ASCII"},
        AimCase{"gs1_datamatrix", "]d2", "GS1 DATA MATRIX"}, AimCase{"gs1_qr", "]Q3", "GS1 QR"},
        AimCase{"aztec_rune", "]zC", "AZTEC RUNE"},
        // Families, whatever the modifier.
        AimCase{"code39", "]A0", "CODE 39"}, AimCase{"code128", "]C0", "CODE 128"},
        AimCase{"ean_addon_family", "]E3", "EAN-13"}, AimCase{"codabar", "]F0", "CODABAR"},
        AimCase{"code93", "]G0", "CODE 93"}, AimCase{"code11", "]H1", "CODE 11"},
        AimCase{"itf14", "]I1", "INTERLEAVED 2 OF 5"}, AimCase{"dotcode", "]J0", "DOTCODE"},
        AimCase{"code16k", "]K0", "CODE 16K"}, AimCase{"pdf417", "]L2", "PDF-417"},
        AimCase{"msi", "]M0", "MSI"}, AimCase{"qr", "]Q1", "QR CODE"},
        AimCase{"iata", "]R0", "IATA"}, AimCase{"industrial_2of5", "]S0", "DISCRETE 2 OF 5"},
        AimCase{"code49", "]T0", "CODE 49"}, AimCase{"maxicode", "]U2", "MAXICODE"},
        AimCase{"datamatrix", "]d1", "DATAMATRIX"}, AimCase{"databar", "]e0", "GS1 DATABAR"},
        AimCase{"han_xin", "]h0", "HAN XIN CODE"}, AimCase{"aztec", "]z0", "AZTEC"},
        // Unknown: the documented code, which the agent names.
        AimCase{"telepen_not_in_table", "]B0", "NOT APPLICABLE"},
        AimCase{"non_barcode", "]Z0", "NOT APPLICABLE"},
        AimCase{"empty", "", "NOT APPLICABLE"}, AimCase{"no_bracket", "E00", "NOT APPLICABLE"},
        AimCase{"too_long", "]E00", "NOT APPLICABLE"},
        AimCase{"digit_code_character", "]00", "NOT APPLICABLE"},
        AimCase{"punctuation_modifier", "]E!", "NOT APPLICABLE"}),
    [](const testing::TestParamInfo<AimCase>& info) { return info.param.name; });

// EAN/UPC identifiers told apart by the digits of the data.
struct DigitsCase {
  const char* name;
  const char* identifier;
  // The scanned text without the identifier in front, since its length is what counts.
  const char* data;
  const char* type_name;
};

class AimWithData : public testing::TestWithParam<DigitsCase> {};

TEST_P(AimWithData, RefinesEanUpcByItsDigits) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(BarcodeTypeName(BarcodeTypeFromAim(c.identifier, c.data)), c.type_name);
}

// Length and leading digit decide: 12 digits, or 13 with a leading 0, are UPC-A; 8 digits under
// "]E0" are UPC-E0 or UPC-E1 by the first digit. Supplements add 2 or 5, so 15 = 13 + 2 and 17 =
// 12 + 5. Data that fits no such form keeps the type of the identifier alone.
INSTANTIATE_TEST_SUITE_P(
    Table, AimWithData,
    testing::Values(
        DigitsCase{"ean13", "]E0", "4006381333931", "EAN-13"},
        DigitsCase{"upca_12_digits", "]E0", "036000291452", "UPC-A"},
        DigitsCase{"upca_as_13_digits", "]E0", "0036000291452", "UPC-A"},
        DigitsCase{"upce0", "]E0", "04252614", "UPC-E0"},
        DigitsCase{"upce1", "]E0", "14252617", "UPC-E1"},
        DigitsCase{"ean13_plus_2", "]E3", "400638133393112", "EAN-13 + 2 SUPPLEMENTAL"},
        DigitsCase{"ean13_plus_5", "]E3", "400638133393112345", "EAN-13 + 5 SUPPLEMENTAL"},
        DigitsCase{"upca_plus_2", "]E3", "03600029145212", "UPC-A + 2 SUPPLEMENTAL"},
        DigitsCase{"upca_plus_5", "]E3", "03600029145212345", "UPC-A + 5 SUPPLEMENTAL"},
        DigitsCase{"ean8_stays_ean8", "]E4", "96385074", "EAN-8"},
        DigitsCase{"odd_length_falls_back", "]E0", "12345", "EAN-13"},
        DigitsCase{"not_digits_falls_back", "]E0", "03600029145X", "EAN-13"},
        DigitsCase{"other_families_ignore_data", "]C1", "036000291452", "EAN-128"}),
    [](const testing::TestParamInfo<DigitsCase>& info) { return info.param.name; });

// The tables compare names only, so the number itself is fixed here.
TEST(AimSymbology, UnknownCodeIsZero) { EXPECT_EQ(ombrel_decode::kUnknownBarcodeType, 0); }

TEST(AimSymbology, PrefixIsParsedOnlyWhenWellFormed) {
  EXPECT_EQ(ombrel_decode::ParseAimPrefix("]E04006381333931"), "]E0");
  EXPECT_EQ(ombrel_decode::ParseAimPrefix("]Q3"), "]Q3");
  EXPECT_EQ(ombrel_decode::ParseAimPrefix("]E"), std::nullopt);
  EXPECT_EQ(ombrel_decode::ParseAimPrefix("4006381333931"), std::nullopt);
  EXPECT_EQ(ombrel_decode::ParseAimPrefix("]]E0"), std::nullopt);
  // The literal is split so that the zero byte and the digit 0 are not read as one octal escape,
  // and the length 3 keeps the string from ending at that byte.
  EXPECT_EQ(ombrel_decode::ParseAimPrefix(std::string("]\0" "0", 3)), std::nullopt);
}

}  // namespace

// Keyboard and serial scanners send the identifier in front of the data; the
// type must be judged on the data without it (a UPC-A is not an EAN-13).
TEST(AimSymbology, TakenPrefixLeavesTheDataAndJudgesItsDigits) {
  struct Case {
    std::string text;
    std::string data_after;
    const char* type_name;
  };
  // The last two rows have no complete prefix: the text must stay whole and the type unknown, even
  // where 13 digits would suit an EAN-13.
  const Case cases[] = {
      {"]E0036000291452", "036000291452", "UPC-A"},
      {"]E04006381333931", "4006381333931", "EAN-13"},
      {"]Q3(01)09501101530003", "(01)09501101530003", "GS1 QR"},
      {"4006381333931", "4006381333931", "NOT APPLICABLE"},
      {"]E", "]E", "NOT APPLICABLE"},
  };
  for (const Case& c : cases) {
    // TakeAimPrefix edits the string in place, so each row works on a copy, and the remaining data
    // can be checked only after the call.
    std::string data = c.text;
    EXPECT_EQ(BarcodeTypeName(ombrel_decode::TakeAimPrefix(&data)), c.type_name) << c.text;
    EXPECT_EQ(data, c.data_after) << c.text;
  }
}
