#pragma once

// What the main-road tests share: the build's core installed where a host looks for it, and the
// exit's core-link part for a test host that stops without running its event loop.

#include "core/quorix_core/link.h"
#include "lib/host.h"
#include "testing/core-contract/harness.h"

#include <filesystem>

namespace qc::main_road {

// The installed core in a host's resource folder: a link to the build's core.
inline void install_core(lib::HostOptions const& options) {
  std::filesystem::path const core = *options.services.resource_folder / "resources" / "bin" / "quorix-chat-app-core";
  std::filesystem::create_directories(core.parent_path());
  std::filesystem::create_symlink(core_contract::core_binary(), core);
}

// The core this host launched goes, and its model servers with it.
inline void shut_down_core_link(lib::Host& host) {
  if (auto link = host.app().state().try_get<quorix_core::CoreLinkState>()) quorix_core::shutdown_core_link(*link);
}

}  // namespace qc::main_road
