/*
 * Builds the page's bridge script for either transport by putting a line that sets the frozen
 * configuration in front of the shared script, which therefore finds it already in place when it
 * runs.
 */
#include "platform/bridge/bridge.h"

#include "platform/shell/answer.h"
#include "platform_bridge/bridge_js.h"

namespace qc::bridge {

namespace {

std::string with_prelude(shell::Json const& config) {
  std::string out = "window.__QUORIX_CONFIG__ = Object.freeze(";
  // Invalid UTF-8 in a text is replaced rather than thrown over.
  out += config.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  out += ");\n";
  // The shared script comes last, on a new line after the closed statement.
  out += generated::kBridgeJs;
  return out;
}

}  // namespace

std::string webkit_bridge_script(std::string_view window_label) {
  shell::Json config = shell::Json::object();
  config["transport"] = "webkit";
  config["label"] = std::string(window_label);
  return with_prelude(config);
}

std::string http_bridge_script(std::string_view origin) {
  shell::Json config = shell::Json::object();
  config["transport"] = "http";
  config["origin"] = std::string(origin);
  return with_prelude(config);
}

}  // namespace qc::bridge
