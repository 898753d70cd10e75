#pragma once

// ASSIGN_OR_RETURN_ANSWER and RETURN_IF_ERROR_ANSWER: the error macros of utils/expected.h for
// command handlers, which answer rather than return an expected. A failure becomes the call's
// error answer (see error_answer), adapted by the optional last argument.
//
//   ASSIGN_OR_RETURN_ANSWER(auto v, yaml::read(inv.text("path")));
//   RETURN_IF_ERROR_ANSWER(store.save(v), [](StoreError const& e) { return to_json(e); });

#include "platform/shell/answer.h"
#include "utils/expected.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace qc::shell {

// The error answer for a failure a handler passes up: an Answer as it is, a text as an error
// text, anything else as the JSON error value it converts to. With an adapter, what the adapter
// makes of the error (a text, a JSON record such as `to_json(error)`, or an Answer).
template <class E>
[[nodiscard]] Answer error_answer(E&& error) {
  using T = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<T, Answer>) {
    return std::forward<E>(error);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::json>) {
    // Before the text case: a JSON value converts to a text implicitly.
    return Answer::error(Json(std::forward<E>(error)));
  } else if constexpr (std::is_convertible_v<E&&, std::string>) {
    return Answer::error_text(std::string(std::forward<E>(error)));
  } else {
    return Answer::error(Json(std::forward<E>(error)));
  }
}
template <class E, class Adapter>
[[nodiscard]] Answer error_answer(E&& error, Adapter&& adapter) {
  return error_answer(std::invoke(std::forward<Adapter>(adapter), std::forward<E>(error)));
}

}  // namespace qc::shell

#define ASSIGN_OR_RETURN_ANSWER(lhs, expr, ...) \
  ASSIGN_OR_RETURN_ANSWER_IMPL_(QC_CONCAT_(qc_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define ASSIGN_OR_RETURN_ANSWER_IMPL_(tmp, lhs, expr, ...)                                                   \
  auto tmp = (expr);                                                                                         \
  if (!tmp.has_value()) return ::qc::shell::error_answer(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(tmp).value()

#define RETURN_IF_ERROR_ANSWER(expr, ...)                                                         \
  do {                                                                                            \
    auto qc_status_ = (expr);                                                                     \
    if (!qc_status_.has_value())                                                                  \
      return ::qc::shell::error_answer(std::move(qc_status_).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
