// JSON fixtures for tests: text parsed by the program's own reader, failing the test when it is refused.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string_view>

#include "base/json_parse.h"

namespace kivra::test {

inline boost::json::value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : boost::json::value();
}

}  // namespace kivra::test
