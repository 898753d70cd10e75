// Where a test program's sources and the build tree are. The answers come from a small
// file generated per test program, so the test objects themselves name no absolute path
// and compile the same in every checkout (the compiler cache shares them).
#pragma once

namespace qc_test {
char const* source_dir();
char const* binary_dir();
}  // namespace qc_test
