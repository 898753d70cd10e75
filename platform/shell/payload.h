#pragma once

// Reading a call's arguments from the text a page sent. Both back-ends use it, so that every
// command sees the same strict JSON: a key given twice anywhere in the arguments is an argument
// error naming the command and the key, as is text that is not JSON.

#include "platform/shell/answer.h"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qc::shell {

// The arguments object of `command` from `body` (empty means {}); the error is the argument
// error to answer, before any handler runs.
[[nodiscard]] tl::expected<Json, std::string> parse_call_arguments(std::string_view command, std::string_view body);

}  // namespace qc::shell
