#pragma once

// The operating system's error as a value: its number and the text the program shows for it,
// "<message> (os error <code>)", for example "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace qc::utils {

struct OsError {
  int code = 0;         // the errno value
  std::string message;  // "<strerror text> (os error <code>)"
};

// The text for an errno value: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int errnum);

// The error record for an errno value.
[[nodiscard]] OsError os_error(int errnum);

// The error record for the calling thread's current errno. Read it right after the failing call.
[[nodiscard]] OsError last_os_error();

// The error record for an error code of std::filesystem or std::system_error. Codes of the
// system and generic categories carry errno values and get the same text as os_error(); a code
// of another category keeps its number and uses the category's own message.
[[nodiscard]] OsError os_error(std::error_code const& ec);

}  // namespace qc::utils
