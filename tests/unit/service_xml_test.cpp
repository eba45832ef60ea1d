/*
 * Checks the XML exchanged with the scanner service in both directions: the commands composed for
 * it, and the parsers that turn its replies and events into records. The parsers share rules that
 * recur through the tests: a fixed element path, missing elements read as empty, most texts
 * trimmed, and control characters replaced before a text can be shown. Label decoding, control
 * replacement, type names and trimming are also tested on their own, since the parsers build on
 * them. The tests keep no state between them, so they can run in any order.
 */
#include "service/service_xml.h"
#include "tests/support/label_reference.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <climits>
#include <functional>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Command texts

TEST(CommandXmlTest, FixedTextsAndComposedCommands) {
  EXPECT_STREQ(kRegisterEventsXml,
               "<inArgs><cmdArgs><arg-int>6</arg-int><arg-int>1,2,4,8,16,32</arg-int>"
               "</cmdArgs></inArgs>");
  EXPECT_STREQ(config_name_attribute_id, "616");
  EXPECT_EQ(AttributeGetXml("3", "533,534"),
            "<inArgs><scannerID>3</scannerID><cmdArgs><arg-xml><attrib_list>533,534"
            "</attrib_list></arg-xml></cmdArgs></inArgs>");
  // The pieces are joined by hand here, so the constants and the function have to change together.
  // A caller that assembles the command from the pieces gets the same text as one that calls
  // AttributeGetXml.
  EXPECT_EQ(AttributeGetXml("3", config_name_attribute_id),
            std::string(kAttributeGetHead) + "3" + kAttributeGetMiddle + "616" + kAttributeGetTail);
  EXPECT_EQ(ScannerCommandXml("12"), "<inArgs><scannerID>12</scannerID></inArgs>");
}

// Outside text inserted into a command must stay text: the command keeps its
// shape and the value reads back exactly.
TEST(CommandXmlTest, InsertedValuesCannotChangeTheCommand) {
  // The id tries to close its own element and open a second attribute list. The ids text also
  // holds "&amp;", which must read back as those five characters: escaping has to turn its & into
  // &amp; once more, or the parser would return a bare &.
  const std::string hostile_id = "1</scannerID><cmdArgs><arg-xml><attrib_list>1</attrib_list>";
  const std::string hostile_ids = "533</attrib_list><evil/>&amp;<![CDATA[x]]>";
  {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(AttributeGetXml(hostile_id, hostile_ids).c_str()));
    const pugi::xml_node in_args = document.child("inArgs");
    EXPECT_EQ(std::string(in_args.child_value("scannerID")), hostile_id);
    const pugi::xml_node list = in_args.child("cmdArgs").child("arg-xml").child("attrib_list");
    EXPECT_EQ(std::string(list.child_value()), hostile_ids);
    // Had the CDATA section been left unescaped, the parser would have made a node of its own for
    // it, next to the text. A single node shows that the whole value went in as plain characters.
    EXPECT_FALSE(list.first_child().next_sibling());  // one text node, no elements
    EXPECT_FALSE(document.find_node([](pugi::xml_node n) { return n.name() == std::string("evil"); }));
    // The two children are scannerID and cmdArgs; an id that broke out of its element would add to
    // them or move them.
    EXPECT_EQ(std::distance(in_args.children().begin(), in_args.children().end()), 2);
  }
  {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(ScannerCommandXml("3<x/>&").c_str()));
    EXPECT_EQ(std::string(document.child("inArgs").child_value("scannerID")), "3<x/>&");
    EXPECT_FALSE(document.child("inArgs").child("scannerID").child("x"));
  }
  // Quotes pass unchanged because these values are placed between tags. In an attribute value they
  // would end it, so this function does not suit text put there.
  EXPECT_EQ(EscapeXmlText("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
}

// ---------------------------------------------------------------------------
// Errors common to the parsers

TEST(ServiceXmlParserTest, EmptyAndMalformedTextsThrowTheirMessages) {
  // The wrappers give the five parsers one signature and discard their results, since just the
  // exceptions matter here. The firmware parser also needs an event type; 13 is one it knows, so
  // the text alone decides the outcome.
  const struct {
    const char* name;
    std::function<void(std::string)> parse;
    const char* empty_message;
  } parsers[] = {
      {"AttributeDataFromXml", [](std::string s) { AttributeDataFromXml(s); },
       "XML string is empty for Attribute Get command response"},
      {"GetScannersFromXml", [](std::string s) { GetScannersFromXml(s); },
       "XML string is empty for GetScanners command"},
      {"BarcodeDataFromXml", [](std::string s) { BarcodeDataFromXml(s); },
       "XML string is empty for Barcode Data"},
      {"PnPDataFromXml", [](std::string s) { PnPDataFromXml(s); },
       "XML string is empty for PNP event Data"},
      {"FirmwareDownloadDataFromXml", [](std::string s) { FirmwareDownloadDataFromXml(13, s); },
       "XML string is empty for RSM event for firmware download"},
  };
  // A lone blank belongs here and not with the empty text: it is not empty, so it reaches the XML
  // parser and fails there for want of an element, as the lone comment does. The last text gives
  // its length, 8, because a C string would stop at the zero byte and test "<a>" instead.
  const std::vector<std::string> malformed = {
      " ", "not xml", "<outArgs>", "<outArgs></arg-xml>", "<a b=\"1></a>", "<!-- -->",
      std::string("<a>\0</a>", 8),
  };
  for (const auto& parser : parsers) {
    SCOPED_TRACE(parser.name);
    // The message is compared as well as the type, which EXPECT_THROW would not do. An exception
    // of another type is not caught here and fails the test through the framework.
    try {
      parser.parse(std::string());
      ADD_FAILURE() << "no exception for the empty text";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), parser.empty_message);
    }
    for (const std::string& text : malformed) {
      SCOPED_TRACE(text);
      try {
        parser.parse(text);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not parse XML");
      }
    }
    // A document without any of the expected elements is no error.
    EXPECT_NO_THROW(parser.parse("<other/>"));
  }
}

// ---------------------------------------------------------------------------
// Attribute-get output

std::string AttributeOutput(const std::string& list) {
  // The list is inserted as markup, without escaping, so a case can pass elements, CDATA or
  // nothing at all.
  return "<outArgs><scannerID>1</scannerID><arg-xml><modelnumber>M</modelnumber>"
         "<response><opcode>5001</opcode><attrib_list>" +
         list + "</attrib_list></response></arg-xml></outArgs>";
}

// Children of the list count whatever their name, so "other" yields a record too. A missing id
// reads as 0 and a missing value as empty, without dropping the record. Ids are read as numbers
// with an optional 0x prefix, up to the first character that does not fit: "0x10" gives 16 and
// "-7abc" gives -7. Values are trimmed, CDATA included, so " <raw> " becomes "<raw>".
TEST(AttributeDataFromXmlTest, ReadsEveryChildInOrder) {
  const std::vector<AttributeValue> attributes = AttributeDataFromXml(AttributeOutput(
      "<attribute><id>616</id><datatype>S</datatype><value>  CFG-1 \r\n</value></attribute>"
      "<attribute><value>no id</value></attribute>"
      "<attribute><id> 534 </id></attribute>"
      "<other><id>0x10</id><value>x</value></other>"
      "<attribute><id>-7abc</id><value><![CDATA[ <raw> ]]></value></attribute>"));
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {616, "CFG-1"}, {0, "no id"}, {534, ""}, {16, "x"}, {-7, "<raw>"}};
  // An assertion that ends the test, since the loop below would index past the end of a shorter
  // result.
  ASSERT_EQ(attributes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(attributes[i].id, expected[i].first) << i;
    EXPECT_EQ(attributes[i].value, expected[i].second) << i;
  }
}

// The path is outArgs, arg-xml, response, attrib_list, and names are matched by case: the last
// text differs from a readable one just by the capital in "Response". The third has the full list
// but lacks the outer element. A break anywhere on the path gives an empty result, not an
// exception.
TEST(AttributeDataFromXmlTest, MissingListGivesNoAttributes) {
  for (const std::string& text : {
           AttributeOutput(""),
           std::string("<outArgs><arg-xml><response/></arg-xml></outArgs>"),
           std::string("<arg-xml><response><attrib_list><attribute><id>1</id></attribute>"
                       "</attrib_list></response></arg-xml>"),  // no outArgs
           std::string("<outArgs><arg-xml><Response><attrib_list><attribute><id>1</id>"
                       "</attribute></attrib_list></Response></arg-xml></outArgs>"),
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(AttributeDataFromXml(text).empty());
  }
}

// ---------------------------------------------------------------------------
// GetScanners result

TEST(GetScannersFromXmlTest, OneRecordPerChild) {
  // Children of scanners become records whatever their name, as the "device" element shows;
  // PnPDataFromXml is stricter and takes "scanner" elements alone. When the type attribute is
  // repeated the first one counts, so the second record is USBHIDKB. The third has neither id nor
  // type and is still returned.
  const std::vector<Scanner> scanners = GetScannersFromXml(
      "<?xml version=\"1.0\"?>\n"
      "<scanners>\n"
      " <scanner type=\" OMLINK \"><scannerID> 1 </scannerID><modelnumber>OM-OH60</modelnumber>"
      "<serialnumber>\tS1\n</serialnumber><GUID>G1</GUID><DoM>01Jan20</DoM>"
      "<firmware>OMFW-050</firmware><pnp>1</pnp></scanner>\n"
      " <device type=\"USBHIDKB\" type=\"second\"><scannerID>2</scannerID></device>\n"
      " <scanner><serialnumber>S3</serialnumber></scanner>\n"
      "</scanners>");
  ASSERT_EQ(scanners.size(), 3u);
  // The element holds a pnp of 1, yet pnp_state stays empty below: the listing says which scanners
  // exist, and the attached or detached text comes from the plug-and-play parser.
  const Scanner& first = scanners[0];
  EXPECT_EQ(first.scanner_id, "1");
  EXPECT_EQ(first.model_number, "OM-OH60");
  EXPECT_EQ(first.serial_number, "S1");
  EXPECT_EQ(first.guid, "G1");
  EXPECT_EQ(first.date_of_manufacture, "01Jan20");
  EXPECT_EQ(first.firmware_version, "OMFW-050");
  EXPECT_EQ(first.type, "OMLINK");
  // Fields that only events or attribute reads fill stay empty.
  EXPECT_EQ(first.pnp_state, "");
  EXPECT_EQ(first.config_name, "");
  EXPECT_EQ(first.previous_config_name, "");
  EXPECT_EQ(first.parent_serial, "");
  EXPECT_EQ(scanners[1].scanner_id, "2");
  EXPECT_EQ(scanners[1].type, "USBHIDKB");
  EXPECT_EQ(scanners[2].serial_number, "S3");
  EXPECT_EQ(scanners[2].type, "");
  EXPECT_EQ(scanners[2].scanner_id, "");
}

// The search starts at the document itself, so a list wrapped in outArgs, as events have it, is
// not found and reads the same as an empty list.
TEST(GetScannersFromXmlTest, ScannersMustBeTheTopElement) {
  EXPECT_TRUE(GetScannersFromXml("<outArgs><scanners><scanner><scannerID>1</scannerID>"
                                 "</scanner></scanners></outArgs>")
                  .empty());
  EXPECT_TRUE(GetScannersFromXml("<scanners/>").empty());
}

// ---------------------------------------------------------------------------
// Barcode event

TEST(BarcodeDataFromXmlTest, ReadsDecodesAndNames) {
  // One event fills both the raw texts and two derived ones. The datatype " 8" is trimmed and
  // looked up as code 8, giving UPC-A, and the label is decoded number by number: 0x41 is A, 0x42
  // is B, and 0x0D, a carriage return, turns into "_". The text in data_label keeps its original
  // numbers.
  const BarcodeData barcode = BarcodeDataFromXml(
      "<outArgs><scannerID>1</scannerID><arg-xml><scandata>"
      "<modelnumber> OM-OH60 </modelnumber><serialnumber>S1</serialnumber><GUID>G</GUID>"
      "<datatype> 8</datatype><datalabel> 0x41 0x42 0x0D </datalabel>"
      "<rawdata>0x01 0x41</rawdata></scandata></arg-xml></outArgs>");
  EXPECT_EQ(barcode.model_number, "OM-OH60");
  EXPECT_EQ(barcode.serial_number, "S1");
  EXPECT_EQ(barcode.guid, "G");
  EXPECT_EQ(barcode.data_type, "8");
  EXPECT_EQ(barcode.data_label, "0x41 0x42 0x0D");
  EXPECT_EQ(barcode.raw_data, "0x01 0x41");
  EXPECT_EQ(barcode.decoded_label, "AB_");
  EXPECT_EQ(barcode.barcode_type, "UPC-A");
}

// Each field is the first child of its name wherever it stands: any order,
// a repeated name, comments, other elements and a name nested deeper.
TEST(BarcodeDataFromXmlTest, FirstChildOfEachNameInAnyOrder) {
  // An empty first element still counts as the first: serialnumber stays empty although S2
  // follows. The derived fields have to use the same choice, so the type comes from 11 and not 8,
  // and the label from 0x43 and not 0x44. The GUID inside "other" comes earlier in the text but is
  // no direct child of scandata.
  const BarcodeData barcode = BarcodeDataFromXml(
      "<outArgs><arg-xml><scandata>"
      "<rawdata>0x52</rawdata><other><GUID>nested</GUID></other><!-- note -->"
      "<datalabel><![CDATA[ 0x43 ]]></datalabel><datatype>11</datatype>"
      "<GUID>G1</GUID><GUID>G2</GUID><serialnumber/><serialnumber>S2</serialnumber>"
      "<modelnumber>M1</modelnumber><datatype>8</datatype><datalabel>0x44</datalabel>"
      "</scandata></arg-xml></outArgs>");
  EXPECT_EQ(barcode.model_number, "M1");
  EXPECT_EQ(barcode.serial_number, "");
  EXPECT_EQ(barcode.guid, "G1");
  EXPECT_EQ(barcode.data_type, "11");
  EXPECT_EQ(barcode.data_label, "0x43");
  EXPECT_EQ(barcode.raw_data, "0x52");
  EXPECT_EQ(barcode.decoded_label, "C");
  EXPECT_EQ(barcode.barcode_type, "EAN-13");
}

// A missing datatype is treated as code 0, whose name is NOT APPLICABLE, so barcode_type is not
// empty although data_type is. The third text does hold a datatype of 8, but outside outArgs,
// where it is not looked for.
TEST(BarcodeDataFromXmlTest, MissingElementsGiveEmptyTextsAndCodeZero) {
  for (const char* text : {"<outArgs><arg-xml><scandata/></arg-xml></outArgs>",
                           "<outArgs><arg-xml/></outArgs>", "<scandata><datatype>8</datatype>"
                                                            "</scandata>"}) {
    SCOPED_TRACE(text);
    const BarcodeData barcode = BarcodeDataFromXml(text);
    EXPECT_EQ(barcode.data_type, "");
    EXPECT_EQ(barcode.data_label, "");
    EXPECT_EQ(barcode.decoded_label, "");
    EXPECT_EQ(barcode.barcode_type, "NOT APPLICABLE");
  }
  // The type code accepts the hexadecimal form as well: 0x51 is 81, the code of CCA EAN-128. Read
  // as decimal, it would stop at the x and give 0.
  EXPECT_EQ(BarcodeDataFromXml("<outArgs><arg-xml><scandata><datatype>0x51</datatype>"
                               "</scandata></arg-xml></outArgs>")
                .barcode_type,
            "CCA EAN-128");
}

// Numbers are read as hexadecimal with or without the prefix, and the first one that cannot be
// read, or exceeds 16 bits, ends the label while what came before is kept. Of each number the low
// 8 bits become a byte, so 0x141 gives 0x41, "A". Controls are replaced after that cut: 0x10A
// looks harmless as a number but leaves 0x0A, a line feed. They are also judged on the joined
// bytes, or 0xC2 0x85 could not become a single "_".
TEST(DecodeDataLabelTest, Cases) {
  const struct {
    const char* label;
    std::string decoded;
  } cases[] = {
      {"0x41 0x42 0x0D", "AB_"},
      {"41 42", "AB"},
      {"0X61\t0x62\n63", "abc"},
      {"0x41,0x42", "A"},        // the comma stops the reading
      {"0x7F", "_"},
      {"0x1F 0x20 0x7E", "_ ~"},
      {"0x00", "_"},
      {"", ""},
      {"   ", ""},
      {"zz 0x41", ""},
      {"0x41 0x10000 0x42", "A"},  // above 16 bits stops
      {"0xFFFF", "\xFF"},
      {"0x141", "A"},              // low 8 bits
      {"0x10A 0x100 0x17F 0x11F", "____"},  // low 8 bits a control byte: no line breaks
      {"0xE9", "\xE9"},
      {"0x85 0x9F 0x80", "___"},          // C1 controls as single bytes
      {"0xC2 0x85 0x41", "_A"},           // NEL in UTF-8: one "_"
      {"0xC3 0xA9 0xE2 0x82 0xAC", "\xC3\xA9\xE2\x82\xAC"},  // UTF-8 "é€" stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeDataLabel(c.label), c.decoded);
  }
}

// The label rules are those of extracting unsigned 16-bit numbers from a
// stream switched to hexadecimal; DecodeDataLabel reads the text by hand, so
// it is compared with the stream on every short text over the characters
// that matter (signs, prefixes, digit edges, separators, white space) and on
// longer random ones.
TEST(DecodeDataLabelTest, ReadsWhatAHexadecimalStreamReads) {
  // Twelve characters give 12 + 144 + 1728 + 20736 = 22620 texts of one to four characters. With
  // the 15 chosen ones and the 5000 random ones, 27635 labels are compared. A further character
  // here, or a fifth level, multiplies that number by more than ten in the latter case.
  const std::string short_alphabet = "0xX-+1fFg \t,";
  std::vector<std::string> labels = {"0x0x41", "00x41", "0x", "-", "+0x41", "-0x41", "- 41",
                                     "0x0000000000041", "FFFF0", "0xFFFF 0x41", "-0",
                                     "41-42", "0x41.42", "\v\f\r41", "0x4G"};
  // Every text of up to four characters over short_alphabet.
  std::vector<std::string> level = {""};
  // Each round extends the texts of the round before by one character, so level holds just the
  // texts of the current length. The empty text it starts from is not added to the labels; the
  // table above covers it.
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& head : level) {
      for (const char c : short_alphabet) next.push_back(head + c);
    }
    labels.insert(labels.end(), next.begin(), next.end());
    level = std::move(next);
  }
  const std::string wide_alphabet = "0123456789abcdefABCDEFxX+- \t\n\v\f\r,.;gz\x7f\xe9";
  // The seed is fixed and the standard defines the generator's sequence, so a failing label turns
  // up again on the next run. Taking the remainder directly also avoids the library distributions,
  // whose results may differ between implementations.
  std::mt19937 random(20261216);
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 23, enough for several numbers in one label, which the short texts
    // cannot hold.
    std::string label(random() % 24, ' ');
    for (char& c : label) c = wide_alphabet[random() % wide_alphabet.size()];
    labels.push_back(label);
  }
  for (const std::string& label : labels) {
    // Stops at the first difference, as one wrong rule could otherwise report thousands of labels.
    ASSERT_EQ(DecodeDataLabel(label), DecodeDataLabelWithStream(label)) << "label: " << label;
  }
}

// A control encoded in two bytes is one character and gives one underscore: C2 80 becomes "_",
// while the loose bytes 80 85 9F become three. Bytes that form no valid character are judged
// singly, and just 80 to 9F among the high ones count as controls. So in the cut-off E2 82 the E2
// stays and the 82 is replaced, and in ED A0 80 the A0 stays too.
TEST(NeutraliseControlsTest, EveryControlBecomesAnUnderscoreAndPrintableUtf8Stays) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "OM-OH70 S/N 42 {}", "OM-OH70 S/N 42 {}"},
      {"empty", "", ""},
      {"line_feed_forges_a_line", "M1\n[12:00:00:000] EVENT:BARCODE:", "M1_[12:00:00:000] EVENT:BARCODE:"},
      {"escape_sequences", "\x1b]0;title\x07\x1b[31mred", "_]0;title__[31mred"},
      {"every_c0_and_del", std::string("\0\t\r\x1f\x7f", 5), "_____"},
      {"c1_in_utf8", "a\xC2\x80" "b\xC2\x9B" "c\xC2\x9F", "a_b_c_"},
      {"c1_as_single_bytes", "\x80\x85\x9F", "___"},
      {"latin1_single_bytes_stay", "\xA0\xE9\xFF", "\xA0\xE9\xFF"},
      {"printable_utf8_stays", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      // Continuation bytes 0x80-0x9F inside "€" and the emoji are not controls.
      {"cut_off_character", "\xE2\x82", "\xE2_"},
      {"overlong_c1", "\xC1\x85", "\xC1_"},
      {"surrogate_is_not_a_character", "\xED\xA0\x80", "\xED\xA0_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function changes its argument in place, and the table is const, so it works on a copy.
    std::string text = c.text;
    NeutraliseControls(text);
    EXPECT_EQ(text, c.expected);
  }
}

// Every text a log line can show passes through the rule; nothing else
// changes (trimming first, so a trailing line feed is trimmed away).
TEST(NeutraliseControlsTest, EveryParserAppliesItToWhatTheLogShows) {
  // Three controls of different kinds: the escape character, the line feed and C2 85, a two-byte
  // control. Each leaves one underscore, which gives "A_[2J_B_"; the printable "[2J" stays,
  // harmless without the escape before it.
  const std::string bad = "A\x1b[2J\nB\xC2\x85";
  const std::string clean = "A_[2J_B_";
  // The parser makes a line feed in an attribute a blank: none there.
  const std::string bad_attribute = "A\x1b[2J\xC2\x85";
  const std::string clean_attribute = "A_[2J_";
  // The same text goes into the fields of each record, so a field that skips the rule shows up by
  // itself. A new field that reaches the log needs its element here and its pointer in the loop
  // below.
  const Scanner listed = GetScannersFromXml(
      "<scanners><scanner type='" + bad_attribute + "'><scannerID>" + bad + "</scannerID><modelnumber>" + bad +
      "</modelnumber><serialnumber>" + bad + "</serialnumber><GUID>" + bad + "</GUID><DoM>" + bad +
      "</DoM><firmware>" + bad + "\n</firmware></scanner></scanners>")[0];
  EXPECT_EQ(listed.type, clean_attribute);
  for (const std::string* field : {&listed.scanner_id, &listed.model_number,
                                   &listed.serial_number, &listed.guid,
                                   &listed.date_of_manufacture, &listed.firmware_version}) {
    EXPECT_EQ(*field, clean);
  }
  const Scanner attached = PnPDataFromXml(
      "<outArgs><arg-xml><status>1</status><scanners><scanner type='" + bad_attribute +
      "'><scannerID>" + bad +
      "</scannerID><modelnumber>" + bad + "</modelnumber><serialnumber>" + bad +
      "</serialnumber></scanner></scanners></arg-xml></outArgs>")[0];
  EXPECT_EQ(attached.type, clean_attribute);
  EXPECT_EQ(attached.scanner_id, clean);
  EXPECT_EQ(attached.model_number, clean);
  EXPECT_EQ(attached.serial_number, clean);
  EXPECT_EQ(AttributeDataFromXml("<outArgs><arg-xml><response><attrib_list><attribute><id>616</id>"
                                 "<value>" + bad + "</value></attribute></attrib_list></response>"
                                 "</arg-xml></outArgs>")[0].value,
            clean);
  const BarcodeData barcode = BarcodeDataFromXml(
      "<outArgs><arg-xml><scandata><modelnumber>" + bad + "</modelnumber><serialnumber>" + bad +
      "</serialnumber><rawdata>\x1b</rawdata></scandata></arg-xml></outArgs>");
  EXPECT_EQ(barcode.model_number, clean);
  EXPECT_EQ(barcode.serial_number, clean);
  EXPECT_EQ(barcode.raw_data, "\x1b");  // never printed, tested for emptiness only
  // Type 13 is used because progress and software_component are read for that type and left empty
  // for the others. The maximum count is read for type 11 alone, hence the separate call at the
  // end.
  const FirmwareDownloadData progress = FirmwareDownloadDataFromXml(
      13, "<outArgs><scannerID>" + bad + "</scannerID><arg-xml><dl_progress><modelnumber>" + bad +
              "</modelnumber><serialnumber>" + bad + "</serialnumber><status>" + bad +
              "</status><progress>" + bad + "</progress><software_component>" + bad +
              "</software_component></dl_progress></arg-xml></outArgs>");
  for (const std::string* field : {&progress.scanner_id, &progress.model_number,
                                   &progress.serial_number, &progress.status, &progress.progress,
                                   &progress.software_component}) {
    EXPECT_EQ(*field, clean);
  }
  EXPECT_EQ(FirmwareDownloadDataFromXml(
                11, "<outArgs><arg-xml><sess_start><maxcount>" + bad +
                        "</maxcount></sess_start></arg-xml></outArgs>").max_count,
            clean);
}

// Codes without a name give an empty text, both in gaps such as 42 and 43 and beyond the ends. The
// negative and extreme values matter because the code comes from outside text and can be any
// 32-bit number, so a lookup must check the range before it indexes. Names need not be unique: 81
// and 89 share one, so a name cannot be turned back into its code.
TEST(BarcodeTypeNameTest, NamesAndGaps) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, "NOT APPLICABLE"},
      {1, "CODE 39"},
      {8, "UPC-A"},
      {23, "UPC-A w/Code 128 Supplemental"},
      {41, "MACRO QR CODE"},
      {42, ""},
      {43, ""},
      {44, "MICRO QR CODE"},
      {57, "MATRIX 2 OF 5"},
      {58, ""},
      {71, ""},
      {72, "UPC-A + 2 SUPPLEMENTAL"},
      {81, "CCA EAN-128"},
      {89, "CCA EAN-128"},
      {84, "GS1 DATABAR EXPANDED COMPOSITE (CCA)"},
      {105, "SIGNATURE CAPTUREE"},
      {120, "EAN/JAN-13 w/Code 128 Supplemental"},
      {181, ""},
      {183, "HAN XIN CODE"},
      {200, "GRID MATRIX"},
      {203, ""},
      {204, "UDI CODE"},
      {205, ""},
      {-1, ""},
      {INT32_MIN, ""},
      {INT32_MAX, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(BarcodeTypeName(c.code), c.name);
  }
}

// ---------------------------------------------------------------------------
// Plug-and-play event

std::string PnPEvent(const std::string& outer_status, const std::string& inner_status,
                     const std::string& scanners) {
  // The status can stand in two places, directly under arg-xml or inside scanners; the two
  // parameters let a case fill either, both or neither.
  return "<outArgs><arg-xml>" + outer_status + "<scanners>" + inner_status + scanners +
         "</scanners></arg-xml></outArgs>";
}

// A scanner gets the event's state when its pnp is 1 or absent, and an empty state when it is 0,
// but its record is returned either way. The "other" element gives no record, hence three and not
// four.
TEST(PnPDataFromXmlTest, StateTextAndPnpDecideTheState) {
  const std::string scanners =
      "<scanner type=\"OMLINK\"><scannerID>1</scannerID><modelnumber>M</modelnumber>"
      "<serialnumber>S1</serialnumber><GUID>G</GUID></scanner>"
      "<scanner><serialnumber>S2</serialnumber><pnp> 1 </pnp></scanner>"
      "<scanner><serialnumber>S3</serialnumber><pnp>0</pnp></scanner>"
      "<other><serialnumber>skipped</serialnumber></other>";
  // Just a status of 1 means attached; 0, 2 and no status at all mean detached. The status under
  // arg-xml is tried first and the one under scanners is used when the first is blank after
  // trimming. A 0 is a value and not a blank, so it wins over an inner 1.
  const struct {
    std::string outer;
    std::string inner;
    const char* state;  // of the scanners whose pnp is 1 or absent
  } cases[] = {
      {"<status>1</status>", "", "Device Attached"},
      {"<status> 1\n</status>", "", "Device Attached"},
      {"<status>0</status>", "", "Device Detached"},
      {"<status>2</status>", "", "Device Detached"},
      {"", "", "Device Detached"},
      {"", "<status>1</status>", "Device Attached"},  // found only under scanners
      {"<status>0</status>", "<status>1</status>", "Device Detached"},  // arg-xml wins
      {"<status> </status>", "<status>1</status>", "Device Attached"},  // blank counts as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outer + c.inner);
    const std::vector<Scanner> records = PnPDataFromXml(PnPEvent(c.outer, c.inner, scanners));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].pnp_state, c.state);
    EXPECT_EQ(records[1].pnp_state, c.state);
    EXPECT_EQ(records[2].pnp_state, "");
  }
  const Scanner first =
      PnPDataFromXml(PnPEvent("<status>1</status>", "", scanners)).at(0);
  EXPECT_EQ(first.scanner_id, "1");
  EXPECT_EQ(first.model_number, "M");
  EXPECT_EQ(first.serial_number, "S1");
  EXPECT_EQ(first.guid, "G");
  EXPECT_EQ(first.type, "OMLINK");
  EXPECT_EQ(first.parent_serial, "");
  EXPECT_EQ(first.firmware_version, "");
}

// A holder's record follows those of the scanners it holds, and siblings keep their order. The
// parent is the direct holder: C names B, not A. Descent goes through "scanner" elements that are
// direct children, so the one inside "hub" is not found.
TEST(PnPDataFromXmlTest, NestedScannersComeFirstWithTheirHoldersSerial) {
  // A(B(C), D), E  ->  C, B, D, A, E
  const std::vector<Scanner> records = PnPDataFromXml(PnPEvent(
      "<status>1</status>", "",
      "<scanner><serialnumber>A</serialnumber>"
      "  <scanner><serialnumber>B</serialnumber>"
      "    <scanner><serialnumber>C</serialnumber></scanner>"
      "  </scanner>"
      "  <hub><scanner><serialnumber>hidden</serialnumber></scanner></hub>"
      "  <scanner><serialnumber>D</serialnumber><pnp>0</pnp></scanner>"
      "</scanner>"
      "<scanner><serialnumber>E</serialnumber></scanner>"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"C", "B"}, {"B", "A"}, {"D", "A"}, {"A", ""}, {"E", ""}};
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].serial_number, expected[i].first);
    EXPECT_EQ(records[i].parent_serial, expected[i].second);
  }
  // D, at index 2, has a pnp of 0: it keeps its place and its parent but gets no state.
  EXPECT_EQ(records[0].pnp_state, "Device Attached");
  EXPECT_EQ(records[2].pnp_state, "");
}

// The holder still gets its own record, after N. An empty parent_serial therefore means either a
// top-level scanner or a holder whose serial is missing, and the two cannot be told apart.
TEST(PnPDataFromXmlTest, HolderWithoutSerialPassesNoParent) {
  const std::vector<Scanner> records = PnPDataFromXml(
      PnPEvent("", "", "<scanner><scanner><serialnumber>N</serialnumber></scanner></scanner>"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].serial_number, "N");
  EXPECT_EQ(records[0].parent_serial, "");
}

// The service decides the nesting depth; a deep text must not exhaust the stack.
TEST(PnPDataFromXmlTest, DeepNestingIsWalkedWithoutRecursion) {
  // The opening tags are written first and the closing ones after, so each scanner holds the next,
  // 100000 levels deep. The innermost record comes first and names its holder; the outermost comes
  // last and has no parent.
  constexpr int kDepth = 100000;
  std::string scanners;
  for (int i = 0; i < kDepth; ++i) scanners += "<scanner><serialnumber>s</serialnumber>";
  for (int i = 0; i < kDepth; ++i) scanners += "</scanner>";
  const std::vector<Scanner> records = PnPDataFromXml(PnPEvent("", "", scanners));
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(records.front().parent_serial, "s");
  EXPECT_EQ(records.back().parent_serial, "");
}

// An event with a status but no scanners is valid and yields nothing, so callers have to check for
// an empty list before taking the first record.
TEST(PnPDataFromXmlTest, NoScannersGiveAnEmptyList) {
  EXPECT_TRUE(PnPDataFromXml("<outArgs><arg-xml><status>1</status></arg-xml></outArgs>").empty());
  EXPECT_TRUE(PnPDataFromXml("<scanners><scanner/></scanners>").empty());  // no outArgs
}

// ---------------------------------------------------------------------------
// Remote-management event

TEST(FirmwareDownloadDataFromXmlTest, EventTypeChoosesTheElement) {
  // Whatever the element, it is filled with the full set of fields. An empty result below
  // therefore shows that the type kept the field from being read, not that the text lacked it.
  auto event = [](const std::string& element) {
    return "<outArgs><scannerID> 7 </scannerID><arg-xml><" + element +
           "><modelnumber> M </modelnumber><serialnumber>S</serialnumber><GUID>G</GUID>"
           "<status> 0 </status><maxcount> 12 </maxcount><progress> 3 </progress>"
           "<software_component> 1 </software_component></" +
           element + "></arg-xml></outArgs>";
  };
  // The expected counts keep their blanks: max_count, progress and software_component come back as
  // " 12 ", " 3 " and " 1 ", untrimmed, while the id, names and status are trimmed. Code that
  // compares these three or turns them into numbers has to allow for that.
  const struct {
    int16_t type;
    const char* element;
    const char* max_count;
    const char* progress;
    const char* component;
  } cases[] = {
      {11, "sess_start", " 12 ", "", ""},
      {12, "dl_start", "", "", ""},
      {13, "dl_progress", "", " 3 ", " 1 "},
      {14, "dl_end", "", "", ""},
      {15, "sess_end", "", "", ""},
      {16, "sess_info", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const FirmwareDownloadData data = FirmwareDownloadDataFromXml(c.type, event(c.element));
    EXPECT_EQ(data.scanner_id, "7");
    EXPECT_EQ(data.model_number, "M");
    EXPECT_EQ(data.serial_number, "S");
    EXPECT_EQ(data.guid, "G");
    EXPECT_EQ(data.status, "0");
    EXPECT_EQ(data.max_count, c.max_count);
    EXPECT_EQ(data.progress, c.progress);
    EXPECT_EQ(data.software_component, c.component);
    // The element of another type is not read.
    const int16_t other = c.type == 11 ? 12 : 11;
    EXPECT_EQ(FirmwareDownloadDataFromXml(other, event(c.element)).serial_number, "");
  }
  // Covers both neighbours of the range 11 to 16, and -13, which must not pass for 13. The text
  // does hold a full dl_progress element, yet nothing in it is read. The scanner id is still
  // filled because it stands under outArgs, outside the element that the type selects.
  for (const int16_t type : {int16_t{0}, int16_t{10}, int16_t{17}, int16_t{20}, int16_t{-13}}) {
    SCOPED_TRACE(type);
    const FirmwareDownloadData data = FirmwareDownloadDataFromXml(type, event("dl_progress"));
    EXPECT_EQ(data.scanner_id, "7");
    EXPECT_EQ(data.model_number, "");
    EXPECT_EQ(data.status, "");
    EXPECT_EQ(data.progress, "");
    EXPECT_EQ(data.software_component, "");
  }
}

// ---------------------------------------------------------------------------
// Trim

TEST(TrimTest, RemovesCLocaleWhiteSpaceAtBothEnds) {
  // Blanks inside the text stay, so " \t a  b \r\n" gives "a  b" with both inner spaces. A zero
  // byte is not white space and is kept; that case states its length of 2, as a C string would be
  // empty.
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"abc", "abc"},
      {" \t a  b \r\n", "a  b"},
      {"\vx\f", "x"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // not white space in the "C" locale
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

}  // namespace
