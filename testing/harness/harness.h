#pragma once

// The command harness: calls one command of the running host in-process, against a data folder,
// and reports the answer and everything the call emitted, one JSON object a line:
//
//   {"kind":"emit","event":<name>,"target":<window or null>,"payload":<value>}   a named event
//   {"kind":"channel","id":<id>,"index":<n>,"message":<value>}                    a channel message
//   {"kind":"answer","value":<value>} | {"kind":"error","error":<value>} | {"kind":"bytes","base64":<text>}

#include "lib/host.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qc::harness {

struct CallResult {
  shell::Answer answer = shell::Answer::value();
  std::vector<std::string> lines;  // every line, the answer's last
};

// Calls `command` with `arguments` (a JSON text) from the window `window` on the host's main loop
// and runs the loop until the call is answered (or `limit` passes, which answers an error).
[[nodiscard]] CallResult call(lib::Host& host, std::string const& command, std::string const& arguments,
                              std::string const& window = "main",
                              std::chrono::milliseconds limit = std::chrono::minutes(10));

// The program: qc-harness [--data <dir>] [--keep] [--window <label>] call <command> [<json>]
int harness_main(std::vector<std::string> const& args);

}  // namespace qc::harness
