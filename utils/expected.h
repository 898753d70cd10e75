#pragma once

// Errors as values. A fallible function returns tl::expected<T, E>; these two macros
// propagate a failure to the caller, unchanged or adapted.
//
//   ASSIGN_OR_RETURN(auto header, gguf::read_header(file));
//   RETURN_IF_ERROR(check_fits(header, hardware));
//
// An optional last argument adapts the error: a callable that takes the error and returns the
// caller's error (or a tl::unexpected of it, returned as it is).
//
//   ASSIGN_OR_RETURN(auto stmt, db.prepare(sql), [](std::string e) { return DbError::query(std::move(e)); });
//   RETURN_IF_ERROR(write_file(path, text), [&](std::string const& e) { return "cannot save " + name + ": " + e; });
//
// The left-hand side and the expression are the first two arguments, so neither may hold a comma
// outside parentheses; the adapter may (a lambda's captures and braces included).

#include <tl/expected.hpp>

#include <functional>
#include <type_traits>
#include <utility>

#define QC_CONCAT_INNER_(a, b) a##b
#define QC_CONCAT_(a, b) QC_CONCAT_INNER_(a, b)

namespace qc::detail {

template <class T>
struct IsUnexpected : std::false_type {};
template <class E>
struct IsUnexpected<tl::unexpected<E>> : std::true_type {};

// The failure a macro returns for `error`: the error itself, or what the adapter makes of it.
template <class E>
auto unexpected_of(E&& error) {
  return tl::make_unexpected(std::forward<E>(error));
}
template <class E, class Adapter>
auto unexpected_of(E&& error, Adapter&& adapter) {
  using Adapted = std::remove_cvref_t<std::invoke_result_t<Adapter, E&&>>;
  if constexpr (IsUnexpected<Adapted>::value) {
    return std::invoke(std::forward<Adapter>(adapter), std::forward<E>(error));
  } else {
    return tl::make_unexpected(std::invoke(std::forward<Adapter>(adapter), std::forward<E>(error)));
  }
}

}  // namespace qc::detail

#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  ASSIGN_OR_RETURN_IMPL_(QC_CONCAT_(qc_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                                            \
  auto tmp = (expr);                                                                                           \
  if (!tmp.has_value()) return ::qc::detail::unexpected_of(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(tmp).value()

#define RETURN_IF_ERROR(expr, ...)                                                                  \
  do {                                                                                              \
    auto qc_status_ = (expr);                                                                       \
    if (!qc_status_.has_value())                                                                    \
      return ::qc::detail::unexpected_of(std::move(qc_status_).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
