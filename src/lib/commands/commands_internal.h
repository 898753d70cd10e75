#pragma once

// The names every binding file in this folder writes its handlers with.

#include "lib/dispatcher.h"

#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace qc::lib {

using shell::Answer;
using shell::Binding;
using shell::Invocation;

// A command that answers null on success and its error text on failure.
inline Answer null_or_error(tl::expected<void, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value();
}

}  // namespace qc::lib
