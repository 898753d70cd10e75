// Writes small GGUF seed files for the fuzz target into the folder given as the argument.

#include "testing/gguf-writer/gguf_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace gw = qc::gguf_writer;

// Exits with 2 on a wrong argument count and 1 when a seed cannot be written. An existing folder
// is reused, and seeds of the same name are overwritten.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path const dir = argv[1];
  std::filesystem::create_directories(dir);
  using gw::Value;
  std::vector<gw::GgufFile> files(3);
  // One value of each type except Array, with negative numbers for the signed ones.
  files[0].metadata = {{"general.architecture", Value::str("llama")},
                       {"u8", Value::u8(1)},
                       {"i8", Value::i8(-1)},
                       {"u16", Value::u16(2)},
                       {"i16", Value::i16(-2)},
                       {"u32", Value::u32(3)},
                       {"i32", Value::i32(-3)},
                       {"f32", Value::f32(1e-5f)},
                       {"b", Value::boolean(true)},
                       {"u64", Value::u64(4)},
                       {"i64", Value::i64(-4)},
                       {"f64", Value::f64(0.5)}};
  // Arrays of strings and an array whose element is itself an array, so the seeds also reach the
  // recursive case.
  files[1].metadata = {
      {"small", Value::strings({"a", "bc"})},
      {"nested", Value::array(gw::ValueType::Array, {Value::array(gw::ValueType::Uint8, {Value::u8(1)})})}};
  std::vector<Value> many(30, Value::str("tok"));
  files[2].metadata = {{"tokens", Value::array(gw::ValueType::String, many)}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The headers claim 0, 1 and 2 tensors, yet no tensor infos follow in any of the files.
    files[i].tensor_count_override = i;
    if (!gw::write_file(dir / ("seed" + std::to_string(i) + ".gguf"), files[i])) return 1;
  }
  return 0;
}
