#pragma once

// What the program lends an agent turn from outside the agent: the document bridge over the
// vector store's collection files (the query embedding asked of the running embedding session)
// and the desktop services over the session's clipboard program and the shell's notifier.

#include "core/agent/runtime/request.h"
#include "core/agent/tools/desktop/desktop_tools.h"
#include "core/agent/tools/docs/docs_tools.h"
#include "core/sessions/mirror.h"
#include "platform/shell/app.h"
#include "utils/http_client.h"

#include <filesystem>
#include <memory>

namespace qc::lib {

// The bridge of one turn: the thread collection, and the project collection when the request
// names one, in the collection files under `db_folder`. The engine must outlive the bridge.
[[nodiscard]] std::shared_ptr<agent::tools::docs::DocumentBridge> make_collection_bridge(
    std::filesystem::path db_folder, agent::runtime::AgentRagRequest const& rag,
    std::shared_ptr<sessions::CoreSessionRegistry const> sessions, http::Engine& engine);

// The clipboard writer (wl-copy under Wayland, else xclip, with the environment's display) and
// the application's notifier; `app` must outlive the services.
[[nodiscard]] std::shared_ptr<agent::tools::desktop::DesktopToolServices const> make_desktop_services(
    shell::App& app, platform::Environment const& environment);

}  // namespace qc::lib
