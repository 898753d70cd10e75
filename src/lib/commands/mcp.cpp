#include "lib/commands/mcp.h"

#include "core/mcp/bridge_check.h"
#include "core/mcp/config.h"
#include "core/mcp/oauth/store.h"
#include "core/mcp/statuses.h"
#include "core/mcp/tool_call.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "lib/commands/mcp_oauth.h"
#include "platform/known_folders/known_folders.h"
#include "utils/log.h"

#include <thread>

namespace qc::lib {

namespace {

std::shared_ptr<state::AppState> app_state(shell::App& app) { return app.state().try_get<state::AppState>(); }

std::filesystem::path running_exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

class AppMcpExit final : public McpExit {
 public:
  void stop_all_mcp_servers(shell::App& app) override { stop_all_mcp_servers_for(app, 0); }
  // stop_all_mcp_servers empties the table of running servers itself.
  void clear_server_table() override {}
  void remove_own_lock_files(shell::App& app) override {
    if (auto r = remove_own_mcp_lock_files(app); !r)
      QC_LOG_WARN(mcp::kHelpersTarget, "Failed to remove own lock files: {}", r.error());
  }
};

}  // namespace

tl::expected<mcp::McpContext, std::string> mcp_context(shell::App& app) {
  auto state = app_state(app);
  if (!state) return tl::make_unexpected(std::string("the application state is not managed"));
  auto host = state->member<McpHostSettings>();
  if (!host->services) return tl::make_unexpected(std::string("the MCP commands are not registered"));
  auto folder = app::get_velmo_data_folder_path(host->services->settings);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  mcp::McpContext ctx;
  ctx.data_folder = *folder;
  ctx.exe_dir = host->exe_dir.value_or(running_exe_dir());
  if (host->lock_dir) {
    ctx.locks.folder = *host->lock_dir;
  } else if (auto roaming = platform::roaming_app_data_dir(*host->services->settings.environment)) {
    ctx.locks.folder = *roaming / host->services->settings.identifier;
  }
  ctx.locks.settle = host->port_settle;
  ctx.engine = &host->engine;
  ctx.oauth = state->member<mcp::oauth::McpOAuthMember>()->state;
  ctx.endpoints = host->endpoints;
  ctx.confirm_wait = host->confirm_wait;
  shell::App* const a = &app;
  ctx.emit = [a](std::string_view event, mcp::Json const& payload) {
    a->events().emit(event, shell::Json::parse(payload.dump()));
  };
  auto timeout = state->mcp_tool_call_timeout_secs();
  ctx.store_timeout = [timeout](std::uint64_t secs) { timeout->set(secs); };
  return ctx;
}

void spawn_mcp_startup(shell::App& app) {
  auto ctx = mcp_context(app);
  auto state = app_state(app);
  if (!ctx || !state) {
    QC_LOG_ERROR("app_lib::core::setup", "Failed to run mcp commands: {}",
                 ctx ? std::string("the application state is not managed") : ctx.error());
    return;
  }
  auto registry = state->member<mcp::McpRegistry>();
  auto host = state->member<McpHostSettings>();
  // On the blocking pool (it waits for every server's handshake): the run time's stop waits for
  // it, so nothing of it outlives the application it emits to.
  app.spawn_blocking([ctx = std::move(*ctx), registry, host] {
    mcp::run_mcp_startup(ctx, *registry, *host->services->settings.environment);
  });
}

void stop_all_mcp_servers_for(shell::App& app, int profile) {
  auto ctx = mcp_context(app);
  auto state = app_state(app);
  if (!ctx || !state) return;
  mcp::stop_all_mcp_servers(*ctx, *state->member<mcp::McpRegistry>(), profile);
}

tl::expected<void, std::string> remove_own_mcp_lock_files(shell::App& app) {
  auto ctx = mcp_context(app);
  if (!ctx) return tl::make_unexpected(ctx.error());
  return mcp::remove_own_lock_files(ctx->locks);
}

std::unique_ptr<McpExit> make_mcp_exit() { return std::make_unique<AppMcpExit>(); }

void register_mcp_commands(Dispatcher& d, CommandServices const& services) {
  if (auto state = d.app().state().try_get<state::AppState>()) state->member<McpHostSettings>()->services = &services;

  // The configuration: file work on the blocking pool.
  d.bind("get_mcp_configs", Binding::blocking([](Invocation& inv) {
           auto state = app_state(inv.app());
           auto ctx = mcp_context(inv.app());
           if (!ctx || !state)
             return Answer::error_text(ctx ? std::string("the application state is not managed") : ctx.error());
           std::uint64_t timeout = 0;
           auto host = state->member<McpHostSettings>();
           auto text =
               mcp::get_mcp_configs(ctx->data_folder, *host->services->settings.environment, ctx->endpoints, timeout);
           if (!text) return Answer::error_text(std::move(text).error());
           ctx->store_timeout(timeout);
           return Answer::value(shell::Json(std::move(*text)));
         }));
  d.bind("save_mcp_configs", Binding::blocking([](Invocation& inv) {
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           std::uint64_t timeout = 0;
           auto saved = mcp::save_mcp_configs(ctx->data_folder, inv.text("configs"), timeout);
           if (!saved) return Answer::error_text(std::move(saved).error());
           ctx->store_timeout(timeout);
           return Answer::value();
         }));

  // Starts and stops wait for servers (seconds): each on the blocking pool.
  d.bind("activate_mcp_server", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           return null_or_error(mcp::activate_mcp_server(*ctx, *state->member<mcp::McpRegistry>(), inv.text("name"),
                                                         mcp::Json::parse(inv.json("config").dump())));
         }));
  d.bind("deactivate_mcp_server", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           mcp::deactivate_mcp_server(*ctx, *state->member<mcp::McpRegistry>(), inv.text("name"));
           return Answer::value();
         }));
  d.bind("restart_mcp_servers", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           return null_or_error(mcp::restart_mcp_servers(*ctx, *state->member<mcp::McpRegistry>()));
         }));
  // How each server stands, for the connectors page; never fails.
  d.bind(
      "get_mcp_server_statuses", Binding::sync([](Invocation& inv) {
        auto state = inv.state<state::AppState>();
        return Answer::value(mcp::statuses_json(mcp::collect_mcp_server_statuses(*state->member<mcp::McpRegistry>())));
      }));
  // Every running server's tools (each listing bounded to 5 s) and the statuses; waits for the
  // servers, so on the blocking pool. Caller: the connectors page.
  d.bind("get_tools", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           return Answer::value(mcp::get_tools(*ctx, *state->member<mcp::McpRegistry>()));
         }));
  // The names of the running servers; never fails.
  d.bind("get_connected_servers", Binding::sync([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           shell::Json names = shell::Json::array();
           for (auto& name : state->member<mcp::McpRegistry>()->running_names()) names.push_back(std::move(name));
           return Answer::value(std::move(names));
         }));
  // One tool of a server (or of the host's own web tools) for a chat; waits for the server up to
  // the tool-call time-out, so on the blocking pool. Caller: the thread page.
  d.bind("call_tool", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           mcp::ToolCallRequest request;
           request.toolName = inv.text("toolName");
           request.serverName = inv.opt_text("serverName");
           request.arguments = inv.present("arguments") ? mcp::Json::parse(inv.json("arguments").dump()) : mcp::Json();
           request.cancellationToken = inv.opt_text("cancellationToken");
           request.threadId = inv.opt_text("threadId");
           mcp::ToolCallServices const services{*ctx, *state->member<mcp::McpRegistry>(),
                                                *state->member<mcp::McpToolCallCancels>(),
                                                state->mcp_tool_call_timeout_secs()->get()};
           auto result = mcp::call_tool(services, request);
           if (!result) return Answer::error_text(std::move(result).error());
           return Answer::value(std::move(*result));
         }));
  // Ends a running call_tool early; takes only the cancellations' lock, so it answers at once
  // also while the call holds the running-server table. Caller: the thread page.
  d.bind("cancel_tool_call", Binding::sync([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           return null_or_error(
               mcp::cancel_tool_call(*state->member<mcp::McpToolCallCancels>(), inv.text("cancellationToken")));
         }));
  // Whether the browser bridge reaches its extension; holds the running-server table up to 25 s,
  // so on the blocking pool. Never fails. Caller: the connectors page.
  d.bind("check_velmo_browser_extension_connected", Binding::blocking([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           return Answer::value(
               shell::Json(mcp::check_velmo_browser_extension_connected(*state->member<mcp::McpRegistry>())));
         }));
  d.bind("mcp_oauth_logout", Binding::blocking([](Invocation& inv) {
           auto ctx = mcp_context(inv.app());
           if (!ctx) return Answer::error_text(ctx.error());
           return null_or_error(mcp::oauth::mcp_oauth_logout(*ctx->oauth, ctx->data_folder, inv.text("name")));
         }));
  register_mcp_oauth_commands(d);
}

}  // namespace qc::lib
