#pragma once

// Errors as values. A fallible function returns tl::expected<T, E>; these two macros
// propagate a failure to the caller unchanged.
//
//   ASSIGN_OR_RETURN(auto header, gguf::read_header(file));
//   RETURN_IF_ERROR(check_fits(header, hardware));

#include <tl/expected.hpp>

#include <utility>

#define QC_CONCAT_INNER_(a, b) a##b
#define QC_CONCAT_(a, b) QC_CONCAT_INNER_(a, b)

#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(QC_CONCAT_(qc_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                              \
  auto tmp = (expr);                                                        \
  if (!tmp.has_value()) return tl::make_unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

#define RETURN_IF_ERROR(expr)                                                               \
  do {                                                                                      \
    auto qc_status_ = (expr);                                                               \
    if (!qc_status_.has_value()) return tl::make_unexpected(std::move(qc_status_).error()); \
  } while (0)
