/*
 * Tests the JSON writers and the deep key removal on boost::json values: how strings are escaped,
 * the text written for each kind of number, whether written text parses back to an equal value in
 * either key order, byte-wise sorting at every depth, and removal of listed keys at any depth.
 * Most values are built by parsing text through the `parsed` helper. Each test then runs them
 * through serialize_compact, serialize_sorted, write_json, sort_keys_deep or remove_keys_deep and
 * compares the text that comes out. No state is shared between tests.
 */
#include "base/json_parse.h"
#include "base/json_write.h"
#include "support/fakes/parsed_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace kivra {
namespace {

namespace json = boost::json;

using test::parsed;

// ---- writers ------------------------------------------------------------------------------------

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
  json::value value = json::string("q\" b\\ n\n t\t r\r b\b f\f \x01\x1F / \x7F \xC3\xA9 \xE2\x80\xA8");
  EXPECT_EQ(serialize_compact(value),
            "\"q\\\" b\\\\ n\\n t\\t r\\r b\\b f\\f \\u0001\\u001f / \x7F \xC3\xA9 \xE2\x80\xA8\"");
  value = json::string(std::string("a\0b", 3));
  EXPECT_EQ(serialize_compact(value), "\"a\\u0000b\"");
}

TEST(JsonWrite, WritesNumbersAsTheyAreHeld) {
  struct Case {
    json::value value;
    std::string_view text;
  };
  // Doubles always carry a fraction or an exponent ("1.0", "-0.0", "1e+300"), so they stay apart
  // from integers. Infinity has no JSON form and is written as null.
  const Case cases[] = {
      {json::value(std::int64_t{-3}), "-3"},
      {json::value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {json::value(std::int64_t{std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808"},
      {json::value(1.5), "1.5"},
      {json::value(1.0), "1.0"},
      {json::value(-0.0), "-0.0"},
      {json::value(0.1), "0.1"},
      {json::value(1e300), "1e+300"},
      {json::value(std::numeric_limits<double>::infinity()), "null"},
      {json::value(true), "true"},
      {json::value(nullptr), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serialize_compact(c.value), c.text);
  }
}

TEST(JsonWrite, WrittenTextReadsBackToTheSameValue) {
  constexpr std::string_view kTexts[] = {
      R"({"b":[1,-2,18446744073709551615,1.5,1E-7,2.5e10,true,false,null],"a":{"z":"\u00e9\n","y":{}},"c":[]})",
      R"([[[]],{},"",0.30000000000000004,-1.7976931348623157e308])",
      "\"\\ud83d\\ude00 \\u0000\"",
  };
  for (const auto text : kTexts) {
    SCOPED_TRACE(text);
    const json::value value = parsed(text);
    // Both orders are checked, so neither way of writing can lose or change a member.
    for (const auto order : {JsonKeyOrder::stored, JsonKeyOrder::sorted}) {
      std::string out;
      write_json(out, value, order);
      const auto again = parse_json(out);
      ASSERT_TRUE(again) << out;
      EXPECT_EQ(*again, value) << out;
    }
  }
}

TEST(JsonWrite, SortedOrderIsByteWiseAtEveryDepth) {
  const json::value value = parsed(
      R"({"b":1,"a":{"zz":1,"z":2,"Z":3,"\u00e9":4,"e":5},"ab":[{"y":1,"x":2},[{"d":0,"c":0}]],"B":null})");
  // Keys are compared as bytes. "B" and "Z" come before lowercase keys, "z" comes before "zz", and
  // é (0xC3 0xA9) comes after every ASCII key.
  EXPECT_EQ(serialize_sorted(value),
            R"({"B":null,"a":{"Z":3,"e":5,"z":2,"zz":1,"é":4},"ab":[{"x":2,"y":1},[{"c":0,"d":0}]],"b":1})");
  // The stored order is the order written in the text.
  EXPECT_EQ(serialize_compact(value),
            R"({"b":1,"a":{"zz":1,"z":2,"Z":3,"é":4,"e":5},"ab":[{"y":1,"x":2},[{"d":0,"c":0}]],"B":null})");
}

TEST(JsonWrite, RecordsKeepInsertionOrderAroundSortedGenericValues) {
  json::value event = parsed(R"({"type":"message","chat":{"id":"c1","b":[{"z":1,"a":2}]},"a":1})");
  // Only the event's members are sorted. The outer message is built afterwards and written in
  // insertion order.
  sort_keys_deep(event);
  json::object message;
  message["realm"] = "origin-x";
  message["kind"] = "event";
  message["epoch"] = 3;
  message["event"] = std::move(event);
  EXPECT_EQ(serialize_compact(message),
            R"({"realm":"origin-x","kind":"event","epoch":3,"event":{"a":1,"chat":{"b":[{"a":2,"z":1}],"id":"c1"},"type":"message"}})");
}

TEST(JsonRemoveKeysDeep, RemovesKeysAtEveryDepthAndKeepsTheRestInOrder) {
  // Keys match exactly: case counts, and strings that merely equal a key as values are left alone.
  constexpr std::array<std::string_view, 3> kSecrets = {"access_token", "refresh_token", "binary_upload_url"};
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  constexpr Case cases[] = {
      {"top level", R"({"z":1,"access_token":"t","a":2,"refresh_token":"r"})", R"({"z":1,"a":2})"},
      {"nested objects", R"({"user":{"id":"u","session":{"refresh_token":"r","sid":"s"}}})",
       R"({"user":{"id":"u","session":{"sid":"s"}}})"},
      {"objects inside arrays", R"([{"binary_upload_url":"u","n":1},[{"access_token":1}],2])", R"([{"n":1},[{}],2])"},
      {"the value of a removed key goes with it", R"({"access_token":{"refresh_token":"r","keep":1}})", "{}"},
      {"strings equal to a key stay", R"({"k":"access_token","l":["refresh_token"]})",
       R"({"k":"access_token","l":["refresh_token"]})"},
      {"keys differing in case stay", R"({"Access_Token":1})", R"({"Access_Token":1})"},
      {"scalars", R"("access_token")", R"("access_token")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value value = parsed(c.text);
    remove_keys_deep(value, kSecrets);
    EXPECT_EQ(serialize_compact(value), c.expected);
  }
}

TEST(JsonRemoveKeysDeep, ReachesTheDeepestLevelTheParserAllows) {
  std::string text;
  // 511 arrays around one object make 512 levels of nesting.
  for (int i = 0; i < 511; ++i) text += "[";
  text += R"({"access_token":1})";
  for (int i = 0; i < 511; ++i) text += "]";
  json::value value = parsed(text);
  remove_keys_deep(value, std::array<std::string_view, 1>{"access_token"});
  const std::string out = serialize_compact(value);
  EXPECT_EQ(out.find("access_token"), std::string::npos);
  // The object whose only key was removed stays in place as {}.
  EXPECT_NE(out.find("{}"), std::string::npos);
}

}  // namespace
}  // namespace kivra
