/*
 * Tests base::Result through small parsers: values and errors pass up through BR_TRY, and the
 * value and error types may be equal or the value move-only.
 */
#include "base/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

enum class ParseError { empty, not_a_digit };

base::Result<int, ParseError> parse_digit(std::string_view s) {
  if (s.empty()) return base::Err(ParseError::empty);
  if (s[0] < '0' || s[0] > '9') return base::Err(ParseError::not_a_digit);
  return s[0] - '0';
}

// `b` is parsed only if `a` succeeded, so with both bad the error is the one from `a`.
base::Result<int, ParseError> sum_of_two(std::string_view a, std::string_view b) {
  int x = BR_TRY(parse_digit(a));
  int y = BR_TRY(parse_digit(b));
  return x + y;
}

base::Result<void, ParseError> check(std::string_view s) {
  // The digit is dropped; only a failure matters, and BR_TRY rewraps it for a Result with no
  // value.
  BR_TRY(parse_digit(s));
  return {};
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*sum_of_two("3", "4"), 7);
  EXPECT_EQ(sum_of_two("", "4").error(), ParseError::empty);
  EXPECT_EQ(sum_of_two("3", "x").error(), ParseError::not_a_digit);
  EXPECT_TRUE(check("5").has_value());
  EXPECT_EQ(check("q").error(), ParseError::not_a_digit);
  EXPECT_EQ(parse_digit("").value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypeAndMoveOnlyValues) {
  base::Result<std::string, std::string> ok = std::string("fine");
  base::Result<std::string, std::string> bad = base::Err(std::string("broken"));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(bad);
  EXPECT_EQ(*ok, "fine");
  EXPECT_EQ(bad.error(), "broken");

  base::Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(9);
  // std::move picks the rvalue value(), which moves the pointer out; a unique_ptr could not be
  // copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 9);
}

}  // namespace
