#pragma once

// What every body of the local API server's commands reaches: the core link (absent until the
// setup step registered it) and the application state.

#include "core/quorix_core/link.h"
#include "core/state/app_state.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace qc::server {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ServerContext {
  std::shared_ptr<quorix_core::CoreLinkState> link;  // null: not registered
  std::shared_ptr<state::AppState> app_state;        // never null
};

}  // namespace qc::server
