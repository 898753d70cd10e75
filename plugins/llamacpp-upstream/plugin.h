#pragma once

// The command frame of the llama.cpp plugins: one command table per plugin, dispatched by name
// in table order, arguments decoded before a command runs. `llamacpp-upstream` has fifteen
// commands; `llamacpp` the same less check_spec_type_support and fetch_manifest_http1.

#include "platform/shell/command.h"
#include "plugins/llamacpp-upstream/backend.h"
#include "plugins/llamacpp-upstream/commands.h"
#include "plugins/llamacpp-upstream/gguf_commands.h"
#include "plugins/llamacpp-upstream/install.h"

#include <memory>
#include <span>

namespace qc::http {
class Engine;
}

namespace qc::shell {
class App;
}

namespace qc::llamacpp {

// What the commands need besides their arguments. Owned by the plugin once installed.
struct PluginContext {
  // The HTTP engine for the remote GGUF reader, the HEAD request and the manifest fetch; created
  // by install_llamacpp_plugin when none is given.
  std::shared_ptr<http::Engine> engine;
  InstallContext install;
  std::function<hardware::SystemInfo()> system_info = [] { return hardware::collect_system_info(); };
  SpecProbeOptions spec_probe;
};

// The command table of a scheme's plugin, in dispatch order.
[[nodiscard]] std::span<shell::CommandSpec const> command_table(Scheme const& scheme);

// The resource resolver of the running program: a relative path under the folder of the
// executable.
[[nodiscard]] std::function<std::optional<std::filesystem::path>(std::string_view)> resource_resolver();

// Registers the scheme's plugin under its name.
void install_llamacpp_plugin(shell::App& app, Scheme const& scheme, PluginContext context);

// The upstream plugin's source folder for the development fallback of the shipped backend:
// known in development builds only, so builds for users never look beside a source tree.
[[nodiscard]] std::optional<std::filesystem::path> upstream_dev_source_dir();

}  // namespace qc::llamacpp
