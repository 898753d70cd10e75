#pragma once

// The running-server table held by one caller from finding a server to its result (a tool call,
// the browser check), so that starts, listings and deactivation wait meanwhile.

#include "core/mcp/registry.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qc::mcp::detail {

struct HeldTable {
  std::unique_lock<std::mutex> lock;
  std::vector<McpRegistry::ListingSnapshot> services;  // the table's order

  [[nodiscard]] std::shared_ptr<RunningMcpService const> find(std::string_view name) const {
    for (auto const& s : services)
      if (s.name == name) return s.service;
    return nullptr;
  }
};

// The table's services with its lock held. The registry's readers take that lock themselves, so
// the services are copied first and the lock taken after; every registration and deactivation
// raises the name's connection epoch under that lock, so an unchanged epoch for every copied name
// proves that none was replaced or removed in between (otherwise another round is taken). A name
// registered in between is missed, as if the caller had come a moment earlier.
[[nodiscard]] inline HeldTable hold_running_table(McpRegistry const& registry) {
  for (;;) {
    std::vector<McpRegistry::ListingSnapshot> services = registry.listing_snapshot();
    std::unique_lock<std::mutex> lock = registry.lock_servers();
    bool unchanged = true;
    for (auto const& s : services) unchanged = unchanged && registry.connection_epoch(s.name) == s.epoch;
    if (unchanged) return {std::move(lock), std::move(services)};
  }
}

}  // namespace qc::mcp::detail
