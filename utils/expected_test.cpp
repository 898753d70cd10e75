/*
 * Exercises both propagation macros on a small parser whose error value is the text "empty". Each
 * helper fails or succeeds through one macro form, plain or with an adapter, and the single test
 * drives each helper down its value path and its error path.
 */
#include "utils/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace qc {
namespace {

struct DbError {
  int code;
  std::string message;
};

tl::expected<int, std::string> parse(std::string const& text) {
  if (text.empty()) return tl::make_unexpected(std::string("empty"));
  // std::stoi throws on text that does not begin with a number, so only empty text comes back as
  // an error value.
  return std::stoi(text);
}

tl::expected<int, std::string> twice(std::string const& text) {
  ASSIGN_OR_RETURN(int n, parse(text));
  return 2 * n;
}

// The adapter's captures and braces hold commas: the macro takes them as one argument.
tl::expected<int, DbError> twice_as_db(std::string const& text, int code, std::string const& table) {
  // With empty text, code 19 and table "items", the returned error is {19, "items: empty"}.
  ASSIGN_OR_RETURN(int n, parse(text), [code, &table](std::string e) { return DbError{code, table + ": " + e}; });
  return 2 * n;
}

tl::expected<void, DbError> check(std::string const& text) {
  // The parsed int is dropped; the adapter is needed because the error type changes to DbError.
  RETURN_IF_ERROR(parse(text), [](std::string const& e) { return tl::make_unexpected(DbError{7, e}); });
  return {};
}

tl::expected<void, std::string> check_plain(std::string const& text) {
  RETURN_IF_ERROR(parse(text));
  return {};
}

TEST(ExpectedMacrosTest, PassValuesOnAndErrorsUpUnchangedOrAdapted) {
  EXPECT_EQ(twice("21").value(), 42);
  EXPECT_EQ(twice("").error(), "empty");

  EXPECT_EQ(twice_as_db("4", 1, "items").value(), 8);
  auto adapted = twice_as_db("", 19, "items");
  ASSERT_FALSE(adapted.has_value());
  EXPECT_EQ(adapted.error().code, 19);
  EXPECT_EQ(adapted.error().message, "items: empty");

  EXPECT_TRUE(check("1").has_value());
  // An adapter that returns a tl::unexpected is returned as it is.
  ASSERT_FALSE(check("").has_value());
  EXPECT_EQ(check("").error().code, 7);
  EXPECT_EQ(check("").error().message, "empty");

  EXPECT_TRUE(check_plain("3").has_value());
  EXPECT_EQ(check_plain("").error(), "empty");
}

}  // namespace
}  // namespace qc
