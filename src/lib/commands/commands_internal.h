#pragma once

// The names every binding file in this folder writes its handlers with.

#include "lib/dispatcher.h"

namespace qc::lib {

using shell::Answer;
using shell::Binding;
using shell::Invocation;

}  // namespace qc::lib
