#pragma once

// Test helper: the process logger's lines, kept for the tests to look for their messages.

#include "utils/log_test_support.h"

namespace qc::llamacpp::testing {

using LogCapture = qc::log::testing::LogCapture;

}  // namespace qc::llamacpp::testing
