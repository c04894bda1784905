/*
 * Tests the platform JSON encoder and decoder against Item, a small record whose layout is given
 * to the library by DescribeJson. The writing tests compare encoded text with expected strings.
 * They cover escaping, shortest float text, integer limits, nulls and member ordering. The reading
 * tests decode text into an Item, mostly through CheckDecode, and check both the error message and
 * every field afterwards. They pin down an order of checks: a syntax error anywhere leaves the
 * target untouched, while a type mismatch is reported but the other members are still applied. A
 * round-trip test closes the file.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sample {

// A record with one field of each kind the reader fills. "sku" and "in_stock" hold the
// letters that fold from non-ASCII characters ('s' from U+017F, 'k' from U+212A).
struct Item {
  std::string Sku;
  std::int64_t Count = 0;
  double Price = 0;
  bool InStock = false;

  // The defaulted equality lets EXPECT_EQ compare whole records. Price compares by value, so 0.0
  // equals -0.0, which is why SignOfZeroIsKept checks signbit separately.
  bool operator==(const Item&) const = default;
};

// Pairs each JSON key with a member pointer. The pointer parameter is unnamed and unused, so only
// its type matters. The tests show that encoding writes fields in this listed order, and that
// decode errors name fields as "Item.<key>", using the name given first.
constexpr auto DescribeJson(const Item*) {
  using platform::json::Field;
  return platform::json::Record("Item", Field("sku", &Item::Sku), Field("count", &Item::Count),
                                Field("price", &Item::Price), Field("in_stock", &Item::InStock));
}

// Found by argument-dependent lookup in namespace sample, so gtest can print both Items when an
// equality check fails.
std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "{" << item.Sku << ", " << item.Count << ", " << item.Price << ", " << item.InStock
             << "}";
}

}  // namespace sample

namespace {

namespace json = platform::json;
using sample::Item;

// Records a non-fatal failure when encoding errs but still returns the value, so the caller's
// comparison also runs. On error that value is empty, as NonFiniteNumbersFailTheWholeEncoding
// shows.
std::string EncodeOk(const auto& value) {
  auto result = json::Encode(value);
  EXPECT_FALSE(result.error) << result.error.Message();
  return result.value;
}

// Taking string_view makes every input encode as a JSON string. A std::string argument keeps its
// full size, so embedded NUL bytes reach the encoder.
std::string Quoted(std::string_view text) {
  return EncodeOk(text);
}

// ---- Writing -------------------------------------------------------------------------

TEST(JsonWriteTest, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<b>&co", R"("\u003cb\u003e\u0026co")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours of U+2028/U+2029 stay
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated sequence: each byte
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself
  };
  // The raw input is streamed on failure to identify which case broke.
  for (const auto& [input, expected] : cases) EXPECT_EQ(Quoted(input), expected) << input;
}

// Numbers print with the fewest digits that read back as the same double, so 0.1+0.2 needs 17
// digits. Plain notation covers 1e-6 up to just below 1e21. Below that range, or from 1e21 up,
// exponent form is used with no leading zeros and an explicit '+'. For example, 0.000001 stays
// plain while 1e-7 prints "1e-7", and the largest double below 1e21 prints as 21 digits while 1e21
// prints "1e+21".
TEST(JsonWriteTest, FloatsUseShortestTextAndExponentOnlyOutsidePlainRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1000, "1000"},
      {1500, "1500"},
      {1250.5, "1250.5"},
      {1250.125, "1250.125"},
      {-1250.5, "-1250.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
  };
  // The expected text is streamed rather than the double, since the double's default printing may
  // round away the digits that matter.
  for (const auto& [value, expected] : cases) EXPECT_EQ(EncodeOk(value), expected) << expected;
}

// A float is formatted with float precision, so 0.1f prints "0.1" rather than the long digits of
// its value widened to double.
TEST(JsonWriteTest, SinglePrecisionFloatsUseTheirOwnShortestText) {
  EXPECT_EQ(EncodeOk(0.1f), "0.1");
  EXPECT_EQ(EncodeOk(1e21f), "1e+21");
  EXPECT_EQ(EncodeOk(1e-7f), "1e-7");
}

// A non-finite value anywhere makes the whole encoding an error with an empty value, even when it
// sits inside a record or a vector. For {1, inf, nan} the message names +Inf, the first non-finite
// element in order.
TEST(JsonWriteTest, NonFiniteNumbersFailTheWholeEncoding) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // The Encode calls run when the vector is built, so each case stores a finished result.
    platform::Result<std::string> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::Encode(nan), "cannot encode NaN as a JSON number"},
      {json::Encode(inf), "cannot encode +Inf as a JSON number"},
      {json::Encode(-inf), "cannot encode -Inf as a JSON number"},
      {json::Encode(Item{"a", 1, nan, true}), "cannot encode NaN as a JSON number"},
      {json::Encode(std::vector<double>{1, inf, nan}), "cannot encode +Inf as a JSON number"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result.error);
    EXPECT_EQ(c.result.error.Message(), c.message);
    EXPECT_EQ(c.result.value, "");
  }
}

// Both 64-bit extremes print exactly, as does the full unsigned range; -42 also exercises plain
// int.
TEST(JsonWriteTest, Integers) {
  EXPECT_EQ(EncodeOk(std::int64_t{0}), "0");
  EXPECT_EQ(EncodeOk(-42), "-42");
  EXPECT_EQ(EncodeOk(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(EncodeOk(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(EncodeOk(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// Record fields keep DescribeJson order ("count" before "price"), unlike map keys, which are
// sorted. Every field is written even when it holds its default value.
TEST(JsonWriteTest, RecordsWriteEveryFieldInFieldOrder) {
  EXPECT_EQ(EncodeOk(Item{}), R"({"sku":"","count":0,"price":0,"in_stock":false})");
  EXPECT_EQ(EncodeOk(Item{"<x>", -3, 2.5, true}),
            R"({"sku":"\u003cx\u003e","count":-3,"price":2.5,"in_stock":true})");
}

// A null typed pointer, a null char pointer and an empty optional all write null. A non-null
// pointer writes its pointee, and a string literal writes as a JSON string.
TEST(JsonWriteTest, NullsAndReferences) {
  const Item item{"a", 1, 2, true};
  const Item* none = nullptr;
  const char* noText = nullptr;
  EXPECT_EQ(EncodeOk(nullptr), "null");
  EXPECT_EQ(EncodeOk(none), "null");
  EXPECT_EQ(EncodeOk(noText), "null");
  EXPECT_EQ(EncodeOk(&item), EncodeOk(item));
  EXPECT_EQ(EncodeOk(std::optional<int>()), "null");
  EXPECT_EQ(EncodeOk(std::optional<int>(7)), "7");
  EXPECT_EQ(EncodeOk(true), "true");
  EXPECT_EQ(EncodeOk(false), "false");
  EXPECT_EQ(EncodeOk("text"), R"("text")");
}

TEST(JsonWriteTest, Arrays) {
  EXPECT_EQ(EncodeOk(std::vector<int>{}), "[]");
  EXPECT_EQ(EncodeOk(std::vector<int>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(EncodeOk(std::vector<std::string>{"a", "<"}), R"(["a","\u003c"])");
  // Nested vectors nest arrays, and an inner empty vector still writes "[]".
  EXPECT_EQ(EncodeOk(std::vector<std::vector<double>>{{0.5}, {}}), "[[0.5],[]]");
  EXPECT_EQ(EncodeOk(std::vector<Item>{Item{}}),
            R"([{"sku":"","count":0,"price":0,"in_stock":false}])");
}

TEST(JsonWriteTest, MapKeysAreWrittenInByteOrder) {
  // Byte order: upper case before lower case, and non-ASCII (high bytes) last.
  const std::map<std::string, int> ordered = {{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}};
  // The unordered_map must give the same text as the ordered one, so the output order comes from
  // sorting keys, not from container iteration order.
  const std::unordered_map<std::string, int> unordered(ordered.begin(), ordered.end());
  const std::string expected = "{\"B\":4,\"a\":2,\"b\":1,\"\xc3\xa9\":3}";
  EXPECT_EQ(EncodeOk(ordered), expected);
  EXPECT_EQ(EncodeOk(unordered), expected);
  EXPECT_EQ(EncodeOk(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(EncodeOk(std::map<std::string, std::string>{{"<", "&"}}), R"({"\u003c":"\u0026"})");
}

// A braced list of key/value pairs is written as an object sorted by key. The reversed 17-member
// list checks sorting over more than a few entries.
TEST(JsonWriteTest, MembersAreSortedWhateverOrderTheyAreGivenIn) {
  const Item item{"s", 1, 1.5, false};
  const std::string expected =
      R"({"data":{"sku":"s","count":1,"price":1.5,"in_stock":false},"type":"T"})";
  EXPECT_EQ(json::Encode({{"data", item}, {"type", "T"}}).value, expected);
  EXPECT_EQ(json::Encode({{"type", "T"}, {"data", item}}).value, expected);
  EXPECT_EQ(json::Encode({{"z", 1},
                          {"y", 2},
                          {"x", 3},
                          {"w", 4},
                          {"v", 5},
                          {"u", 6},
                          {"t", 7},
                          {"s", 8},
                          {"r", 9},
                          {"q", 10},
                          {"p", 11},
                          {"o", 12},
                          {"n", 13},
                          {"m", 14},
                          {"l", 15},
                          {"k", 16},
                          {"j", 17}})
                .value,
            R"({"j":17,"k":16,"l":15,"m":14,"n":13,"o":12,"p":11,"q":10,"r":9,"s":8,)"
            R"("t":7,"u":6,"v":5,"w":4,"x":3,"y":2,"z":1})");
  const double nan = std::nan("");
  // A NaN in any member still fails the whole encoding.
  EXPECT_TRUE(json::Encode({{"a", 1}, {"b", nan}}).error);
}

// ---- Reading -------------------------------------------------------------------------

struct DecodeCase {
  std::string input;
  Item expected;
  // The expected message is compared exactly, and the error's truth value must agree with whether
  // it is empty.
  std::string error;  // empty: no error expected
};

// Non-default starting values make it visible which fields a decode leaves alone.
const Item kPreset{"keep", 7, 2.5, true};

// Each case starts from a fresh copy of start. The whole item is compared even when an error is
// expected, so partial updates made before or after an error are checked too.
void CheckDecode(const std::vector<DecodeCase>& cases, const Item& start = Item{}) {
  for (const auto& c : cases) {
    Item item = start;
    platform::Error error = json::Decode(c.input, item);
    EXPECT_EQ(error.Message(), c.error) << "input: " << c.input;
    EXPECT_EQ(static_cast<bool>(error), !c.error.empty()) << "input: " << c.input;
    EXPECT_EQ(item, c.expected) << "input: " << c.input;
  }
}

TEST(JsonReadTest, ObjectsAndWhiteSpace) {
  // Space, tab, CR and LF may surround any token. Input member order doesn't matter, and members
  // that are absent keep their prior values.
  CheckDecode({
      {R"({"sku":"a","count":3,"price":1.5,"in_stock":true})", {"a", 3, 1.5, true}, ""},
      {" \t\r\n{ \"sku\" :\t\"a\" ,\n\"count\"\r: 3 } \n", {"a", 3, 0, false}, ""},
      {R"({"in_stock":true,"price":1.5,"count":3,"sku":"a"})", {"a", 3, 1.5, true}, ""},
      {"{}", {}, ""},
  });
}

TEST(JsonReadTest, NullsAndAbsentMembersLeaveFieldsAsTheyAre) {
  // Null, at top level or as a member value, changes nothing: "count":1 followed by "count":null
  // leaves 1. Zero and false are real values and do overwrite.
  CheckDecode(
      {
          {"null", kPreset, ""},
          {" null ", kPreset, ""},
          {"{}", kPreset, ""},
          {R"({"sku":null,"count":null,"price":null,"in_stock":null})", kPreset, ""},
          {R"({"count":1,"count":null})", {"keep", 1, 2.5, true}, ""},
          {R"({"price":0})", {"keep", 7, 0, true}, ""},
          {R"({"in_stock":false})", {"keep", 7, 2.5, false}, ""},
      },
      kPreset);
}

TEST(JsonReadTest, KeysMatchExactlyOrUnderSimpleCaseFolding) {
  // After unescaping, keys match field names exactly or under case folding, including the
  // non-ASCII letters described on Item. Near misses are skipped silently: extra spaces, a prefix,
  // a hyphen, an extra letter, other non-ASCII letters or an embedded NUL.
  CheckDecode({
      {R"({"SKU":"x"})", {"x", 0, 0, false}, ""},
      {R"({"Sku":"x"})", {"x", 0, 0, false}, ""},
      {R"({"IN_STOCK":true,"Count":2,"PRICE":3})", {"", 2, 3, true}, ""},
      {"{\"\xc5\xbfku\":\"long s\"}", {"long s", 0, 0, false}, ""},
      {R"({"\u017fku":"escaped long s"})", {"escaped long s", 0, 0, false}, ""},
      {"{\"s\xe2\x84\xaau\":\"kelvin\"}", {"kelvin", 0, 0, false}, ""},
      {R"({"in_stoc\u212A":true})", {"", 0, 0, true}, ""},
      {R"({"s\u006bu":"escaped ascii"})", {"escaped ascii", 0, 0, false}, ""},
      // Near misses name no field and are skipped.
      {R"({"sku ":"x"," sku":"x","sk":"x","skuu":"x","in-stock":true})", {}, ""},
      {"{\"sk\xc3\xbc\":\"x\",\"\xc4\xb1n_stock\":true}", {}, ""},
      {R"({"sku\u0000":"x"})", {}, ""},
  });
}

// MatchKey returns the index of the matching key or -1. An exact match is preferred, so "X"
// against {"x","X"} gives 1; a folded match counts only when no exact one exists, so "X" against
// {"x"} gives 0.
TEST(JsonReadTest, ExactKeyMatchWinsOverFoldedMatch) {
  const std::vector<std::string_view> keys = {"x", "X"};
  EXPECT_EQ(json::MatchKey("X", keys), 1);
  EXPECT_EQ(json::MatchKey("x", keys), 0);
  const std::vector<std::string_view> lower = {"x"};
  EXPECT_EQ(json::MatchKey("X", lower), 0);
  EXPECT_EQ(json::MatchKey("y", lower), -1);
}

TEST(JsonReadTest, LastDuplicateWins) {
  // Every member that matches a field overwrites it, folded spellings included, so the last one in
  // the text decides. "SKU", "sku", "Sku" ends with "c".
  CheckDecode({
      {R"({"sku":"a","sku":"b"})", {"b", 0, 0, false}, ""},
      {R"({"sku":"a","SKU":"b"})", {"b", 0, 0, false}, ""},
      {R"({"SKU":"a","sku":"b","Sku":"c"})", {"c", 0, 0, false}, ""},
      {R"({"in_stock":true,"in_stock":false})", {}, ""},
  });
}

TEST(JsonReadTest, UnknownMembersAreSkippedWhateverValidValueTheyHold) {
  CheckDecode({
      {R"({"x":1e999,"sku":"k"})", {"k", 0, 0, false}, ""},
      {R"({"x":-0.0e-99999,"y":"\ud800\uzzzz"})",
       {},
       "invalid character 'z' in \\u hexadecimal character escape"},
      {R"({"deep":{"a":[1,{"b":null,"c":[true,false,"s"]}],"d":{}},"sku":"k"})",
       {"k", 0, 0, false},
       ""},
      {R"({"a":[],"b":{},"c":[[]],"d":"","e":0,"count":4})", {"", 4, 0, false}, ""},
  });
}

TEST(JsonReadTest, TextFieldsDecodeEscapesAndReplaceInvalidUtf8) {
  // The UTF-8 bytes of U+FFFD, which replaces each invalid code unit or byte.
  const std::string fffd = "\xef\xbf\xbd";
  CheckDecode({
      {R"({"sku":"\"\\\/\b\f\n\r\t"})", {"\"\\/\b\f\n\r\t", 0, 0, false}, ""},
      {R"({"sku":"\u0041\u00e9\u20AC"})", {"A\xc3\xa9\xe2\x82\xac", 0, 0, false}, ""},
      {R"({"sku":"\u0000"})", {std::string("\0", 1), 0, 0, false}, ""},
      {R"({"sku":"\ud83d\ude00"})", {"\xf0\x9f\x98\x80", 0, 0, false}, ""},
      {R"({"sku":"\ud800"})", {fffd, 0, 0, false}, ""},
      {R"({"sku":"\udc00x"})", {fffd + "x", 0, 0, false}, ""},
      {R"({"sku":"\ud800\u0041"})", {fffd + "A", 0, 0, false}, ""},
      {R"({"sku":"\ud800\ud800\udc00"})", {fffd + "\xf0\x90\x80\x80", 0, 0, false}, ""},
      {R"({"sku":"\ude00\ud83d"})", {fffd + fffd, 0, 0, false}, ""},
      {"{\"sku\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
       {"caf\xc3\xa9 \xf0\x9f\x98\x80", 0, 0, false},
       ""},
      {"{\"sku\":\"a\xff"
       "b\"}",
       {"a" + fffd + "b", 0, 0, false},
       ""},
      {"{\"sku\":\"\xe2\x82"
       "a\"}",
       {fffd + fffd + "a", 0, 0, false},
       ""},
      {"{\"sku\":\"\xed\xa0\x80\"}", {fffd + fffd + fffd, 0, 0, false}, ""},
      {"{\"sku\":\"\xc0\xaf\"}", {fffd + fffd, 0, 0, false}, ""},
      {"{\"sku\":\"\x7f/\"}", {"\x7f/", 0, 0, false}, ""},
  });
}

TEST(JsonReadTest, IntegerFieldsTakeOnlyIntegersInRange) {
  const std::string type = " into Item.count of type integer";
  // Integer fields accept only literals with no fraction or exponent, even when the value is whole
  // (1.0, 1e3). The value must fit in int64, and -0 is allowed. The message quotes the literal as
  // written and appends ": out of range" only when range is the cause. For other JSON kinds only
  // the kind is named.
  CheckDecode({
      {R"({"count":0})", {"", 0, 0, false}, ""},
      {R"({"count":-0})", {"", 0, 0, false}, ""},
      {R"({"count":9223372036854775807})", {"", INT64_MAX, 0, false}, ""},
      {R"({"count":-9223372036854775808})", {"", INT64_MIN, 0, false}, ""},
      {R"({"count":9223372036854775808})",
       {},
       "cannot decode number 9223372036854775808" + type + ": out of range"},
      {R"({"count":-9223372036854775809})",
       {},
       "cannot decode number -9223372036854775809" + type + ": out of range"},
      {R"({"count":1.0})", {}, "cannot decode number 1.0" + type},
      {R"({"count":1e3})", {}, "cannot decode number 1e3" + type},
      {R"({"count":-0.0})", {}, "cannot decode number -0.0" + type},
      {R"({"count":1.5})", {}, "cannot decode number 1.5" + type},
      {R"({"count":"5"})", {}, "cannot decode string" + type},
      {R"({"count":true})", {}, "cannot decode boolean" + type},
      {R"({"count":[1]})", {}, "cannot decode array" + type},
      {R"({"count":{}})", {}, "cannot decode object" + type},
  });
}

TEST(JsonReadTest, FloatFieldsTakeTheNearestDouble) {
  const std::string type = " into Item.price of type number";
  const double max = std::numeric_limits<double>::max();
  const double minSubnormal = std::numeric_limits<double>::denorm_min();
  // Float fields take the nearest double. Underflow rounds to zero with no error, even for a
  // 20-digit exponent, and 3e-324 rounds to the smallest subnormal. Anything that rounds above max
  // is out of range. The exponent applies to all the digits, so 100e306 is 1e308 but 1000e306 is
  // 1e309 and fails.
  CheckDecode({
      {R"({"price":1250.5})", {"", 0, 1250.5, false}, ""},
      {R"({"price":0.1})", {"", 0, 0.1, false}, ""},
      {R"({"price":-12})", {"", 0, -12, false}, ""},
      {R"({"price":1E2})", {"", 0, 100, false}, ""},
      {R"({"price":1e+2})", {"", 0, 100, false}, ""},
      {R"({"price":100000000000000000000000000000})", {"", 0, 1e29, false}, ""},
      {R"({"price":1.7976931348623157e308})", {"", 0, max, false}, ""},
      {R"({"price":100e306})", {"", 0, 1e308, false}, ""},
      {R"({"price":5e-324})", {"", 0, minSubnormal, false}, ""},
      {R"({"price":3e-324})", {"", 0, minSubnormal, false}, ""},
      {R"({"price":1e-400})", {"", 0, 0, false}, ""},
      {R"({"price":1000e-330})", {"", 0, 0, false}, ""},
      {R"({"price":0.0001e-400})", {"", 0, 0, false}, ""},
      {R"({"price":1e-99999999999999999999})", {"", 0, 0, false}, ""},
      {R"({"price":1e309})", {}, "cannot decode number 1e309" + type + ": out of range"},
      {R"({"price":-1e309})", {}, "cannot decode number -1e309" + type + ": out of range"},
      {R"({"price":1.7976931348623159e308})",
       {},
       "cannot decode number 1.7976931348623159e308" + type + ": out of range"},
      {R"({"price":0.001e312})", {}, "cannot decode number 0.001e312" + type + ": out of range"},
      {R"({"price":1000e306})", {}, "cannot decode number 1000e306" + type + ": out of range"},
      {R"({"price":"12"})", {}, "cannot decode string" + type},
      {R"({"price":false})", {}, "cannot decode boolean" + type},
  });
}

// Item equality cannot see the sign of zero, so signbit checks it directly: -0.0, the integer
// literal -0 and the underflowing -1e-400 all give negative zero.
TEST(JsonReadTest, SignOfZeroIsKept) {
  for (std::string input : {R"({"price":-0.0})", R"({"price":-1e-400})", R"({"price":-0})"}) {
    Item item;
    ASSERT_FALSE(json::Decode(input, item)) << input;
    EXPECT_EQ(item.Price, 0);
    EXPECT_TRUE(std::signbit(item.Price)) << input;
  }
}

TEST(JsonReadTest, BooleanFields) {
  const std::string type = " into Item.in_stock of type boolean";
  // Only the literals true and false fill a boolean. Unlike the count field, the mismatch message
  // for a number here does not quote the literal.
  CheckDecode({
      {R"({"in_stock":true})", {"", 0, 0, true}, ""},
      {R"({"in_stock":true,"in_stock":false})", {}, ""},
      {R"({"in_stock":1})", {}, "cannot decode number" + type},
      {R"({"in_stock":"true"})", {}, "cannot decode string" + type},
  });
}

TEST(JsonReadTest, TopLevelMustBeObjectOrNull) {
  // The top level must be an object or null; any other kind is a mismatch naming that kind, and no
  // field is set.
  CheckDecode({
      {"[]", {}, "cannot decode array into Item of type object"},
      {R"(["a",{"b":1}])", {}, "cannot decode array into Item of type object"},
      {R"("x")", {}, "cannot decode string into Item of type object"},
      {"12", {}, "cannot decode number into Item of type object"},
      {"-1.5e3", {}, "cannot decode number into Item of type object"},
      {"true", {}, "cannot decode boolean into Item of type object"},
      {"false", {}, "cannot decode boolean into Item of type object"},
  });
}

TEST(JsonReadTest, MismatchIsReportedAfterTheLaterMembersAreApplied) {
  // A mismatch doesn't stop decoding: later members are still applied, and only the first mismatch
  // is reported. In the second case count:1.5 fails, yet the later count:3 is stored. The message
  // uses the field's declared name even when the key was "SKU".
  CheckDecode({
      {R"({"price":"x","count":"y","sku":"after"})",
       {"after", 0, 0, false},
       "cannot decode string into Item.price of type number"},
      {R"({"count":1.5,"price":2,"count":3})",
       {"", 3, 2, false},
       "cannot decode number 1.5 into Item.count of type integer"},
      {R"({"SKU":5,"sku":"b"})",
       {"b", 0, 0, false},
       "cannot decode number into Item.sku of type string"},
  });
}

TEST(JsonReadTest, SyntaxErrorsNameTheFaultAndSetNothing) {
  const std::string end = "unexpected end of JSON input";
  // The whole text is checked before anything is applied, so every case must leave the kPreset
  // values. Input cut off anywhere gives the end-of-input message. Form feed and non-ASCII bytes
  // are not white space, and raw bytes below 0x20 are rejected inside strings. "01" fails on the
  // '1', because the number ends after the leading zero. A syntax error outranks a mismatch that
  // came before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", end},
      {" \t\r\n", end},
      {"{", end},
      {R"({"sku")", end},
      {R"({"sku":)", end},
      {R"({"sku":"abc)", end},
      {R"({"sku":"a\)", end},
      {R"({"sku":"\u12)", end},
      {R"({"sku":"a",)", end},
      {R"({"price":-)", end},
      {R"({"price":1.)", end},
      {R"({"price":1e)", end},
      {R"({"in_stock":tr)", end},
      {"nul", end},
      {"[1,2", end},
      {R"({"x":[{"y":[)", end},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"\xc2\xa0{}", "invalid character '\\xc2' looking for beginning of value"},
      {R"({"sku"})", "invalid character '}' after object key"},
      {R"({"sku" "a"})", "invalid character '\"' after object key"},
      {R"({"in_stock":ta})", "invalid character 'a' in literal true (expecting 'r')"},
      {R"({"in_stock":fals})", "invalid character '}' in literal false (expecting 'e')"},
      {R"({"sku":nil})", "invalid character 'i' in literal null (expecting 'u')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {R"({"sku":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {"{'sku':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({sku:1})", "invalid character 's' looking for beginning of object key string"},
      {R"({"sku":"a" "count":1})", "invalid character '\"' after object key:value pair"},
      {R"({"sku":"a";"count":1})", "invalid character ';' after object key:value pair"},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"x":{"a":1,}})", "invalid character '}' looking for beginning of object key string"},
      {R"({"x":{"a" 1}})", "invalid character '1' after object key"},
      {R"({"count":01})", "invalid character '1' after object key:value pair"},
      {R"({"count":-})", "invalid character '}' in numeric literal"},
      {R"({"count":-a})", "invalid character 'a' in numeric literal"},
      {R"({"price":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"price":1.e3})", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"price":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"price":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"price":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"price":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"price":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"sku":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"sku":"\U0041"})", "invalid character 'U' in string escape code"},
      {R"({"sku":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"sku\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"sku\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"sku\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {std::string("{\"sku\":\"\0\"}", 10), "invalid character '\\x00' in string literal"},
      {"{\"x\":\"\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"{\"s\x01ku\":1}", "invalid character '\\x01' in string literal"},
      {R"({"sku":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"sku":"a"}{})", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"[] ,", "invalid character ',' after top-level value"},
      // A syntax error outranks a mismatch found before it.
      {R"({"price":"x","sku":})", "invalid character '}' looking for beginning of value"},
      {R"({"price":"x"} trailing)", "invalid character 't' after top-level value"},
  };
  for (const auto& [input, message] : cases) {
    Item item = kPreset;
    platform::Error error = json::Decode(input, item);
    EXPECT_EQ(error.Message(), message) << "input: " << input;
    EXPECT_EQ(item, kPreset) << "input: " << input;
  }
  // These members are valid and match fields, yet the later syntax fault keeps every one of them
  // from being applied.
  Item item = kPreset;
  EXPECT_TRUE(json::Decode(R"({"sku":"changed","count":9,"price":})", item));
  EXPECT_EQ(item, kPreset) << "members before the fault must not be applied";
}

TEST(JsonReadTest, EveryProperPrefixOfAnObjectIsUnexpectedEnd) {
  // The whole text decodes cleanly first, so the only fault in each prefix is where it was cut.
  // Cuts fall inside escapes, numbers, literals and nested values, and the empty prefix is
  // included.
  const std::string text =
      R"({"sku":"a\u00e9\"","count":-12,"price":1.5e3,"in_stock":false,"x":[null,{"y":true}]})";
  Item whole;
  ASSERT_FALSE(json::Decode(text, whole));
  for (std::size_t n = 0; n < text.size(); ++n) {
    Item item;
    EXPECT_EQ(json::Decode(text.substr(0, n), item).Message(), "unexpected end of JSON input")
        << text.substr(0, n);
  }
}

// Builds depth copies of open, then innermost, then depth closings; Nested(2, "[", "]") is "[[]]".
std::string Nested(int depth, std::string_view open, std::string_view close,
                   std::string_view innermost = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += innermost;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReadTest, NestingDepthIsLimitedTo10000) {
  const std::string tooDeep = "JSON nested deeper than 10000 levels";
  struct Case {
    std::string input;
    std::string error;
  };
  // The record's object counts as level 1, so 9999 nested values inside it reach exactly 10000 and
  // pass. At top level 10000 arrays are within the limit and fail only as a mismatch, while 10001
  // exceed it. The depth error wins over the unexpected end of 20000 unclosed brackets.
  const std::vector<Case> cases = {
      // The record's own object is the first level.
      {R"({"x":)" + Nested(9999, "[", "]") + "}", ""},
      {R"({"x":)" + Nested(10000, "[", "]") + "}", tooDeep},
      {R"({"x":)" + Nested(9999, R"({"a":)", "}", "1") + "}", ""},
      {R"({"x":)" + Nested(10000, R"({"a":)", "}", "1") + "}", tooDeep},
      {Nested(10000, "[", "]"), "cannot decode array into Item of type object"},
      {Nested(10001, "[", "]"), tooDeep},
      // Past the limit the text need not even be complete.
      {R"({"x":)" + std::string(20000, '['), tooDeep},
  };
  for (const auto& c : cases) {
    Item item;
    // Only the size is streamed, since the inputs run to tens of thousands of characters.
    EXPECT_EQ(json::Decode(c.input, item).Message(), c.error) << c.input.size();
  }
}

TEST(JsonRoundTripTest, WrittenRecordsReadBackEqual) {
  // Escaped text, the int64 extremes and extreme or long-digit doubles all read back equal. This
  // shows the shortest float text parses to the same double.
  const std::vector<Item> items = {
      {},
      {"<b>&co \"q\" \\ \u2028 \x01 caf\xc3\xa9", INT64_MIN, 1e21, true},
      {"x", INT64_MAX, 5e-324, false},
      {"y", -1, std::numeric_limits<double>::max(), true},
      {"z", 0, 1.25e-10, false},
      {"w", 0, 0.1 + 0.2, false},
  };
  for (const Item& item : items) {
    std::string text = EncodeOk(item);
    Item back;
    EXPECT_FALSE(json::Decode(text, back)) << text;
    EXPECT_EQ(back, item) << text;
  }
}

}  // namespace
