#pragma once
// Helpers of the wire record tests: a text that must fail, with its message.
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace core::wire::testutil {

struct Failure {
  std::string text;
  std::string message;  // the whole message, position included
};

template <class T>
void fails_with(const Failure& f) {
  auto got = json::from_json<T>(f.text);
  ASSERT_FALSE(got.has_value()) << f.text;
  EXPECT_EQ(json::to_string(got.error()), f.message) << f.text;
}

}  // namespace core::wire::testutil
