/*
 * Checks parse_json on three points. It accepts only strict JSON nested at most 512 deep and
 * reports anything else as malformed. It keeps integers as int64 or uint64 where they fit and
 * otherwise reads the nearest double. Repeated object keys either keep the last value or, when
 * asked, are refused as duplicate_key. The local helpers build texts of a chosen nesting depth and
 * parse texts that a test expects to be valid.
 */
#include "base/json_parse.h"
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace kivra {
namespace {

namespace json = boost::json;

// nested_arrays(3) gives "[[[]]]": depth counts the arrays, and the innermost one is empty.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nested_objects(2) gives {"a":{"a":1}}: depth objects, each holding the next one under key "a",
// with 1 at the centre.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// A refused text records a test failure but still returns a null value, so the caller's later
// checks fail instead of reading an empty result.
json::value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::value();
}

TEST(JsonParse, AcceptsOnlyStrictJsonWithinTheNestingLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"512 nested arrays", nested_arrays(512), true},
      {"513 nested arrays", nested_arrays(513), false},
      {"512 nested objects", nested_objects(512), true},
      {"513 nested objects", nested_objects(513), false},
      {"surrounding whitespace", " \t\r\n{\"a\":[1,2]} \n", true},
      {"form feed is not whitespace", "\f1", false},
      {"vertical tab is not whitespace", "1\v", false},
      {"empty text", "", false},
      {"whitespace only", "  ", false},
      {"trailing value", "{} {}", false},
      {"trailing garbage", "1 x", false},
      {"line comment", "// c\n1", false},
      {"block comment", "[1 /* c */]", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"single quotes", "['a']", false},
      {"NaN", "NaN", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"bare fraction", ".5", false},
      {"number beyond a double", "1e400", false},
      {"negative number beyond a double", "[-1e400]", false},
      {"raw control character in string", "\"a\tb\"", false},
      {"raw DEL and U+0085 in string", "\"\x7F\xC2\x85\"", true},
      {"escaped NUL", "\"a\\u0000b\"", true},
      {"overlong UTF-8", "\"\xC0\xAF\"", false},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"UTF-8 above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"truncated UTF-8", "\"\xC3\"", false},
      {"invalid UTF-8 in key", "{\"\xFF\":1}", false},
      {"escaped surrogate pair", "\"\\ud83d\\ude00\"", true},
      {"lone leading surrogate escape", "\"\\ud800\"", false},
      {"lone trailing surrogate escape", "\"\\udc00\"", false},
      {"leading surrogate before a letter", "\"\\ud800\\u0041\"", false},
      {"unknown escape", "\"\\x41\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text);
    EXPECT_EQ(result.has_value(), c.accepted);
    // Only a correct refusal has its reason checked; a case that was wrongly accepted has already
    // failed the has_value check above.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), JsonParseError::malformed);
    }
  }
}

TEST(JsonParse, KeepsTheWrittenKindOfNumbers) {
  struct Case {
    std::string_view text;
    json::kind kind;
  };
  // A fraction or exponent makes a double even when the number is whole (1.0, 1e3). Integers above
  // int64 max but within 2^64-1 become uint64, and those beyond either end become doubles.
  constexpr Case cases[] = {
      {"0", json::kind::int64},
      {"-0", json::kind::int64},  // no integer -0 exists; it reads as 0
      {"-3", json::kind::int64},
      {"9223372036854775807", json::kind::int64},
      {"9223372036854775808", json::kind::uint64},
      {"18446744073709551615", json::kind::uint64},
      {"18446744073709551616", json::kind::double_},
      {"-9223372036854775809", json::kind::double_},
      {"1.0", json::kind::double_},
      {"1e3", json::kind::double_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text).kind(), c.kind);
  }
}

TEST(JsonParse, ReadsEachDecimalTextAsTheNearestDouble) {
  // Texts that a parser rounding in steps reads one unit in the last place off; written back, such a
  // value would no longer be the number the sender wrote.
  struct Case {
    std::string_view text;
    double nearest;
  };
  // 10100E0000097 is 10100 × 10^97 = 1.01e+101, the same value as the first case; 1e-400
  // underflows to 0.0.
  const Case cases[] = {
      {"1.01e+101", 1.01e+101},
      {"10100E0000097", 1.01e+101},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"[0.1,-1.5e-310]", 0.1},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value value = parsed(c.text);
    // For a case written as an array, only the first element is compared; the subnormal second
    // element only has to survive the round trip below.
    const json::value& number = value.is_array() ? value.as_array()[0] : value;
    ASSERT_TRUE(number.is_double());
    EXPECT_EQ(number.as_double(), c.nearest);
    // Writing the value, parsing that text and writing it again must give the same text, so each
    // double's written form reads back as the same double.
    EXPECT_EQ(serialize_compact(*parse_json(serialize_compact(value))), serialize_compact(value));
  }
  // Underflow keeps the sign: -1e-400 reads as -0.0, not +0.0.
  EXPECT_TRUE(std::signbit(parsed("-1e-400").as_double()));
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueOrAreRefused) {
  // keep_last is the default mode; the later "a" replaces the value, but the key keeps its first
  // position, so a is still written before b.
  const auto kept = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(serialize_compact(*kept), R"({"a":3,"b":2})");

  struct Case {
    std::string_view name;
    std::string_view text;
    bool refused;
  };
  // Refusal looks into every object in the tree, including one that a later duplicate would have
  // replaced. The same name in sibling objects, at different depths, or differing only in case is
  // not a duplicate.
  constexpr Case cases[] = {
      {"top level", R"({"sub":"a","sub":"b"})", true},
      {"same value twice", R"({"a":1,"a":1})", true},
      {"inside an array", R"([1,{"x":1,"y":2,"x":1}])", true},
      {"deep", R"({"a":{"b":{"c":{"d":1,"d":2}}}})", true},
      {"inside a value that a later duplicate replaces", R"({"a":{"x":1,"x":2},"a":3})", true},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", false},
      {"same key at two depths", R"({"a":{"a":{"a":1}}})", false},
      {"keys differing only in case", R"({"a":1,"A":2})", false},
      {"empty objects", R"({"a":{},"b":[{},{}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text, JsonDuplicates::refuse);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), JsonParseError::duplicate_key);
      // Every refused text here is well-formed, so the keep_last mode accepts it.
      EXPECT_TRUE(parse_json(c.text, JsonDuplicates::keep_last));
    } else {
      EXPECT_TRUE(result);
    }
  }
  // Malformed text stays malformed when duplicates are refused too.
  EXPECT_EQ(parse_json(nested_arrays(513), JsonDuplicates::refuse).error(), JsonParseError::malformed);
}

}  // namespace
}  // namespace kivra
