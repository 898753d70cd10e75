/*
 * Drives small handlers through the two answer macros and checks what a failure turns into. The
 * parse helpers return an expected; the handlers unwrap it and either answer a value or leave
 * early with an error answer, shaped by an adapter where one is given. The last test calls
 * error_answer directly.
 */
#include "platform/shell/answer_macros.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::shell {
namespace {

struct CodedError {
  std::string code;
  std::string message;
};

tl::expected<int, std::string> parse(std::string const& text) {
  if (text.empty()) return tl::make_unexpected(std::string("empty"));
  return std::stoi(text);
}

tl::expected<int, CodedError> parse_coded(std::string const& text) {
  if (text.empty()) return tl::make_unexpected(CodedError{"EMPTY", "nothing to read"});
  return std::stoi(text);
}

Answer doubled(std::string const& text) {
  ASSIGN_OR_RETURN_ANSWER(int n, parse(text));
  return Answer::value(2 * n);
}

Answer doubled_coded(std::string const& text) {
  // The commas inside the lambda's braces split it into several macro arguments; __VA_ARGS__ joins
  // them again, so the adapter needs no extra parentheses.
  ASSIGN_OR_RETURN_ANSWER(int n, parse_coded(text), [](CodedError const& e) {
    return Json{{"code", e.code}, {"message", e.message}};
  });
  return Answer::value(2 * n);
}

Answer checked(std::string const& text) {
  RETURN_IF_ERROR_ANSWER(parse(text), [&](std::string const& e) { return "cannot read '" + text + "': " + e; });
  return Answer::value(nullptr);
}

TEST(AnswerMacrosTest, FailuresBecomeErrorAnswers) {
  EXPECT_EQ(doubled("21").json(), Json(42));
  Answer plain = doubled("");
  ASSERT_TRUE(plain.is_error());
  EXPECT_EQ(plain.error_message(), "empty");

  EXPECT_EQ(doubled_coded("2").json(), Json(4));
  Answer coded = doubled_coded("");
  ASSERT_TRUE(coded.is_error());
  EXPECT_EQ(coded.json(), (Json{{"code", "EMPTY"}, {"message", "nothing to read"}}));

  EXPECT_FALSE(checked("5").is_error());
  EXPECT_EQ(checked("").error_message(), "cannot read '': empty");
}

TEST(AnswerMacrosTest, AnAdapterMayAnswerItself) {
  // The adapter's result goes through error_answer once more, which passes an Answer on unchanged,
  // so its value kind survives.
  Answer a = error_answer(std::string("x"), [](std::string const&) { return Answer::value("recovered"); });
  EXPECT_FALSE(a.is_error());
  EXPECT_EQ(a.json(), Json("recovered"));
}

}  // namespace
}  // namespace qc::shell
