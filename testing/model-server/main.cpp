// qc-model-server: a scripted stand-in for llama-server.

#include "testing/model-server/server.h"

#include <cstdio>
#include <string>
#include <vector>

// The exit status is 1 for a bad command line or a script that cannot be loaded, 0 for the two
// informational flags, and otherwise whatever run_server returns.
int main(int argc, char** argv) {
  using namespace qc::model_server;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "qc-model-server: %s\n", options.error().c_str());
    return 1;
  }
  // Answered before load_script, so a probe needs neither a model path nor a readable script;
  // parse_options waives -m for these flags.
  if (options->version) {
    // The form llama-server prints, which the backend probe reads.
    std::fprintf(stderr, "version: 6325 (qcmodel)\nbuilt with qc-model-server for x86_64-linux-gnu\n");
    return 0;
  }
  if (options->help) {
    std::printf(
        "usage: llama-server -m <model> [--host <host>] [--port <port>] [--api-key <key>] [-c <ctx>] "
        "[--embedding] [--script <file>]\n");
    return 0;
  }
  auto script = load_script(*options);
  if (!script) {
    std::fprintf(stderr, "qc-model-server: %s\n", script.error().c_str());
    return 1;
  }
  return run_server(*options, *script);
}
