/*
 * Turns errno values and std::error_code objects into OsError records with one message format. The
 * errno routes all end in strerror_text, which hides the differences between C libraries.
 */
#include "utils/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qc::utils {

namespace {

// strerror_r has two incompatible signatures; overloads pick whichever the C library offers.
[[maybe_unused]] char const* strerror_result(int rc, char const* buffer) { return rc == 0 ? buffer : nullptr; }
// This form returns the text itself, which may lie outside the caller's buffer, so the buffer is
// ignored.
[[maybe_unused]] char const* strerror_result(char const* text, char const*) { return text; }

std::string strerror_text(int errnum) {
  char buffer[256] = {};
  char const* text = strerror_result(::strerror_r(errnum, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", errnum);
  return text;
}

}  // namespace

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", strerror_text(errnum), errnum); }

OsError os_error(int errnum) { return OsError{errnum, os_error_text(errnum)}; }

// errno is read as the argument, before any formatting could change it.
OsError last_os_error() { return os_error(errno); }

OsError os_error(std::error_code const& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return OsError{ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value())};
}

}  // namespace qc::utils
