/*
 * Keeps the host's commands as one table fixed at compile time and gives out either the whole list
 * or the row for a name. A row holds the command's name, its run mode, its arguments with their
 * kinds, the result described in words and an owner number. Two counting functions run over the
 * table during compilation, and static assertions compare their results with fixed totals, so a
 * row that changes its mode or owner stops the build. Nothing is added or altered at run time, so
 * callers may keep the span or pointer they get.
 */
#include "lib/command_table.h"

#include <algorithm>
#include <array>

namespace qc::lib {

namespace {

using C = shell::CommandSpec;
using K = shell::ArgKind;
// A row gives its mode in second place as S or A. The mode belongs to the single command and not
// to its group: chat_exec_cancel is S while chat_exec_run is A, and cancel_local_stream is S while
// stream_local_http is A, yet cancel_tool_call is A. Read it from the row itself and do not infer
// it from a neighbour.
constexpr shell::RunMode S = shell::RunMode::Sync;
// In the table below an argument is a name and a kind; the kinds Record, OptRecord, RecordList and
// State carry a third text that describes the type, as StartServerConfig does for config. An empty
// list means that the command takes no arguments. Argument names are in camel case, such as
// outputDir, while command names use underscores. The configure rows look alike but are not all
// the same: configure_zed and configure_claude_code take model as OptText, the others with a model
// take it as Text. A row beyond kCommandCount does not compile.
constexpr shell::RunMode A = shell::RunMode::Async;

// clang-format off
constexpr std::array<C, kCommandCount> kTable{{
    C{"join_path", S, {{"args", K::TextList}}, "text: the joined path", 1},
    C{"mkdir", S, {{"args", K::TextList}}, "null", 1},
    C{"exists_sync", S, {{"args", K::TextList}}, "boolean", 1},
    C{"readdir_sync", S, {{"args", K::TextList}}, "list of texts", 1},
    C{"read_file_sync", S, {{"args", K::TextList}}, "text", 1},
    C{"read_file_chunk", S, {{"path", K::Text}, {"offset", K::U64}, {"length", K::U64}}, "the bytes read", 1},
    C{"get_os_home_dir", S, {}, "text", 1},
    C{"get_env_vars", S, {{"keys", K::TextList}}, "object of texts", 1},
    C{"create_symlink", S, {{"target", K::Text}, {"link", K::Text}}, "text: \"symlink\" or \"hardlink\"", 1},
    C{"rm", S, {{"args", K::TextList}}, "null", 1},
    C{"mv", S, {{"args", K::TextList}}, "null", 1},
    C{"file_stat", S, {{"args", K::Text}}, "record FileStat", 1},
    C{"write_file_sync", S, {{"args", K::TextList}}, "null", 1},
    C{"write_yaml", A, {{"data", K::Json}, {"savePath", K::Text}}, "null", 1},
    C{"read_yaml", A, {{"path", K::Text}}, "JSON value", 1},
    C{"decompress", S, {{"path", K::Text}, {"outputDir", K::Text}}, "null", 1},
    C{"normalize_backend_layout", S, {{"outputDir", K::Text}, {"exeName", K::Text}}, "null", 1},
    C{"open_dialog", A, {{"options", K::OptRecord, "DialogOpenOptions"}}, "text, list of texts, or null", 1},
    C{"save_dialog", A, {{"options", K::OptRecord, "DialogOpenOptions"}}, "text or null", 1},
    C{"get_app_configurations", S, {}, "record AppConfiguration", 1},
    C{"get_user_home_path", S, {}, "text", 1},
    C{"update_app_configuration", S, {{"configuration", K::Record, "AppConfiguration"}}, "null", 1},
    C{"get_velmo_data_folder_path", S, {}, "text", 1},
    C{"get_configuration_file_path", S, {}, "text", 1},
    C{"default_data_folder_path", S, {}, "text", 1},
    C{"change_app_data_folder", A, {{"newDataFolder", K::Text}}, "null", 1},
    C{"app_token", S, {{"state", K::State, "AppState"}}, "text: the application token", 1},
    C{"get_velmo_extensions_path", S, {}, "text", 1},
    C{"install_extensions", S, {}, "null", 1},
    C{"get_active_extensions", S, {}, "list of extension records", 1},
    C{"relaunch", S, {}, "null", 1},
    C{"get_page_cache_resident_fraction", A, {{"paths", K::TextList}}, "number or null", 1},
    C{"open_app_directory", S, {}, "null", 1},
    C{"open_file_explorer", S, {{"path", K::Text}}, "null", 1},
    C{"factory_reset", A, {{"state", K::State, "AppState"}}, "null", 1},
    C{"read_logs", A, {}, "text", 1},
    C{"read_unified_logs", A, {}, "list of LogEntry", 1},
    C{"export_logs", A, {{"path", K::Text}}, "record ExportResult", 1},
    C{"reveal_in_file_manager", A, {{"path", K::Text}}, "null", 1},
    C{"show_desktop_notification", A, {{"title", K::Text}, {"body", K::Text}}, "null", 1},
    C{"get_installer_type", S, {}, "text", 1},
    C{"is_library_available", S, {{"library", K::Text}}, "boolean", 1},
    C{"check_velmo_cli_installed", A, {}, "record CliInstallStatus", 11},
    C{"install_velmo_cli", A, {}, "record CliInstallStatus", 11},
    C{"uninstall_velmo_cli", S, {}, "null", 11},
    C{"migrate_macos_autostart_launchagent", S, {}, "boolean", 1},
    C{"configure_hermes_agent", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"clear_hermes_agent_config", S, {}, "null", 11},
    C{"configure_quorix_agent", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"detect_agent_installed", A, {{"bin", K::Text}, {"customPath", K::OptText}}, "record AgentDetection", 11},
    C{"install_agent", A, {{"agentId", K::Text}, {"proxy", K::OptRecord, "ProxyEnv"}}, "null", 11},
    C{"configure_codex", A, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"disconnect_codex", A, {}, "null", 11},
    C{"disconnect_agent", A, {{"agentId", K::Text}}, "null", 11},
    C{"configure_opencode", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_openclaude", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_cline", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_mimo", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_zed", S, {{"apiUrl", K::Text}, {"model", K::OptText}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"launch_zed", S, {{"apiKey", K::OptText}, {"path", K::OptText}}, "null", 11},
    C{"configure_zcode", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"launch_zcode", S, {{"path", K::OptText}}, "record ZcodeAppStatus", 11},
    C{"configure_openclaw", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"launch_openclaw_app", S, {}, "record OpenclawAppStatus", 11},
    C{"configure_claude_code", S, {{"apiUrl", K::Text}, {"model", K::OptText}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_copilot", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_droid", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_pi", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_dsh", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_goose", A, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_openhands", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_kilo", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_poolside", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"configure_muse", S, {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}}, "null", 11},
    C{"detect_configured_agents", A, {{"port", K::U16}}, "list of texts", 11},
    C{"open_agent_terminal", A, {{"command", K::Text}, {"proxy", K::OptRecord, "ProxyEnv"}, {"agent", K::OptRecord, "AgentTerminalInfo"}}, "text: \"opened\" or \"focused\"", 11},
    C{"launch_editor", S, {{"editorId", K::Text}}, "null", 11},
    C{"start_server", A, {{"config", K::Record, "StartServerConfig"}}, "unsigned 16-bit integer: the port", 3},
    C{"stop_server", A, {}, "null", 3},
    C{"get_server_status", A, {}, "boolean", 3},
    C{"get_api_request_log", A, {{"state", K::State, "AppState"}}, "record ApiRequestLogSnapshot", 3},
    C{"set_api_inspector_enabled", A, {{"state", K::State, "AppState"}, {"enabled", K::Bool}}, "null", 3},
    C{"clear_api_request_log", A, {{"state", K::State, "AppState"}}, "null", 3},
    C{"register_provider_config", A, {{"state", K::State, "AppState"}, {"request", K::Record, "RegisterProviderRequest"}}, "null", 3},
    C{"unregister_provider_config", A, {{"state", K::State, "AppState"}, {"provider", K::Text}}, "null", 3},
    C{"set_server_model_selection", A, {{"state", K::State, "AppState"}, {"models", K::RecordList, "ServedModelSelection"}}, "null", 3},
    C{"chatgpt_status", A, {}, "record ChatGptStatus", 3},
    C{"chatgpt_login", A, {}, "record ChatGptStatus", 3},
    C{"chatgpt_cancel_login", A, {}, "null", 3},
    C{"chatgpt_logout", A, {}, "record ChatGptStatus", 3},
    C{"chatgpt_models", A, {}, "list of records SubscriptionModel", 3},
    C{"get_tools", A, {{"state", K::State, "AppState"}}, "record McpToolsResponse", 10},
    C{"get_mcp_server_statuses", A, {{"state", K::State, "AppState"}}, "list of records McpServerStatus", 10},
    C{"call_tool", A, {{"state", K::State, "AppState"}, {"toolName", K::Text}, {"serverName", K::OptText}, {"arguments", K::OptObject}, {"cancellationToken", K::OptText}, {"threadId", K::OptText}}, "the tool's result record", 10},
    C{"cancel_tool_call", A, {{"state", K::State, "AppState"}, {"cancellationToken", K::Text}}, "null", 10},
    C{"chat_exec_status", A, {{"state", K::State, "ChatExecState"}}, "record ChatExecStatus", 9},
    C{"chat_exec_run", A, {{"state", K::State, "ChatExecState"}, {"request", K::Record, "ChatExecRequest"}}, "record ChatExecResult", 9},
    C{"chat_exec_cancel", S, {{"state", K::State, "ChatExecState"}, {"callId", K::Text}}, "boolean", 9},
    C{"secure_env_list", A, {}, "the stored SecureEnvironment records by project id", 9},
    C{"secure_env_set", A, {{"projectId", K::Text}, {"environment", K::OptRecord, "SecureEnvironment"}}, "null", 9},
    C{"vodurid_local_repair_chat_template", A, {{"modelId", K::Text}}, "boolean", 5},
    C{"agent_run_turn", A, {{"state", K::State, "AppState"}, {"request", K::Record, "AgentTurnRequest"}, {"onEvent", K::Channel}}, "null, when the turn has ended", 7},
    C{"agent_cancel_turn", A, {{"state", K::State, "AppState"}, {"runId", K::Text}}, "null", 7},
    C{"agent_kill_session_procs", A, {{"state", K::State, "AppState"}, {"sessionId", K::Text}}, "null", 7},
    C{"agent_session_reseed", A, {{"state", K::State, "AppState"}, {"sessionId", K::Text}, {"messages", K::RecordList, "AgentReseedMessage"}}, "null", 7},
    C{"agent_resolve_approval", A, {{"state", K::State, "AppState"}, {"decision", K::Record, "AgentApprovalDecision"}}, "null", 9},
    C{"agent_resolve_folder_access", A, {{"state", K::State, "AppState"}, {"decision", K::Record, "AgentFolderAccessDecision"}}, "null", 9},
    C{"agent_workspace_list", A, {{"request", K::Record, "AgentWorkspaceRequest"}}, "list of records AgentWorkspaceEntry", 9},
    C{"agent_workspace_root", A, {{"request", K::Record, "{path}"}}, "record AgentWorkspaceRoot", 9},
    C{"agent_workspace_stat", A, {{"request", K::Record, "AgentWorkspaceRequest"}}, "record AgentWorkspaceFile", 9},
    C{"agent_workspace_resolve_path", A, {{"request", K::Record, "AgentWorkspaceRequest"}}, "text", 9},
    C{"agent_workspace_read_text", A, {{"request", K::Record, "AgentWorkspaceRequest"}}, "record AgentWorkspaceText", 9},
    C{"agent_list_skills", A, {}, "list of records SkillListEntry", 9},
    C{"agent_get_skill", A, {{"name", K::Text}}, "skill record", 9},
    C{"agent_set_skill_enabled", A, {{"name", K::Text}, {"enabled", K::Bool}}, "null", 9},
    C{"agent_create_skill", A, {{"request", K::Record, "CreateAgentSkillRequest"}}, "skill record", 9},
    C{"agent_import_skill", A, {{"sourcePath", K::Text}}, "skill record", 9},
    C{"agent_update_skill", A, {{"request", K::Record, "UpdateAgentSkillRequest"}}, "skill record", 9},
    C{"agent_export_skill", A, {{"name", K::Text}, {"targetPath", K::Text}}, "null", 9},
    C{"agent_delete_skill", A, {{"name", K::Text}}, "null", 9},
    C{"agent_refresh_skills", A, {}, "list of records SkillListEntry", 9},
    C{"restart_mcp_servers", A, {{"state", K::State, "AppState"}}, "null", 10},
    C{"get_connected_servers", A, {{"state", K::State, "AppState"}}, "list of texts", 10},
    C{"save_mcp_configs", A, {{"configs", K::Text}}, "null", 10},
    C{"get_mcp_configs", A, {}, "text: the configuration as JSON text", 10},
    C{"activate_mcp_server", A, {{"state", K::State, "AppState"}, {"name", K::Text}, {"config", K::Json}}, "null", 10},
    C{"deactivate_mcp_server", A, {{"state", K::State, "AppState"}, {"name", K::Text}}, "null", 10},
    C{"check_velmo_browser_extension_connected", A, {{"state", K::State, "AppState"}}, "boolean", 10},
    C{"mcp_oauth_login", A, {{"state", K::State, "AppState"}, {"name", K::Text}, {"url", K::Text}}, "null", 10},
    C{"mcp_oauth_cancel", A, {{"state", K::State, "AppState"}}, "null", 10},
    C{"mcp_oauth_logout", A, {{"state", K::State, "AppState"}, {"name", K::Text}}, "null", 10},
    C{"list_threads", A, {}, "list of JSON values", 4},
    C{"create_thread", A, {{"thread", K::Json}}, "JSON value: the stored thread", 4},
    C{"modify_thread", A, {{"thread", K::Json}}, "null", 4},
    C{"delete_thread", A, {{"threadId", K::Text}}, "null", 4},
    C{"list_messages", A, {{"threadId", K::Text}}, "list of JSON values", 4},
    C{"create_message", A, {{"message", K::Json}}, "JSON value: the stored message", 4},
    C{"modify_message", A, {{"message", K::Json}}, "JSON value: the message", 4},
    C{"delete_message", A, {{"threadId", K::Text}, {"messageId", K::Text}}, "null", 4},
    C{"get_thread_assistant", A, {{"threadId", K::Text}}, "JSON value", 4},
    C{"create_thread_assistant", A, {{"threadId", K::Text}, {"assistant", K::Json}}, "JSON value", 4},
    C{"modify_thread_assistant", A, {{"threadId", K::Text}, {"assistant", K::Json}}, "JSON value", 4},
    C{"download_files", A, {{"state", K::State, "AppState"}, {"items", K::RecordList, "DownloadItem"}, {"taskId", K::Text}, {"headers", K::TextMap}, {"resume", K::Bool}}, "null, when the task has ended", 6},
    C{"cancel_download_task", A, {{"state", K::State, "AppState"}, {"taskId", K::Text}}, "null", 6},
    C{"test_proxy_connection", A, {{"config", K::Record, "ProxyConfig"}}, "record ProxyTestResult", 6},
    C{"get_download_free_space", A, {}, "record FreeSpaceReport", 6},
    C{"get_disk_space_info", A, {{"path", K::Text}}, "record DiskSpaceInfo", 6},
    C{"extract_zip", A, {{"state", K::State, "AppState"}, {"archive", K::Text}, {"outputDir", K::Text}, {"taskId", K::Text}, {"removeArchive", K::Bool}}, "record ExtractReport", 6},
    C{"check_for_app_updates", A, {{"nonceSeed", K::Text}, {"currentVersion", K::Text}}, "record UpdateInfo or null", 1},
    C{"is_update_available", S, {{"currentVersion", K::Text}, {"latestVersion", K::Text}}, "boolean", 1},
    C{"is_package_managed_install", S, {}, "boolean", 1},
    C{"post_local_http", A, {{"url", K::Text}, {"headers", K::TextMap}, {"body", K::Text}, {"timeoutSecs", K::U64}}, "text: the response body", 3},
    C{"get_local_http", A, {{"url", K::Text}, {"headers", K::TextMap}, {"timeoutSecs", K::U64}}, "text: the response body", 3},
    C{"stream_local_http", A, {{"url", K::Text}, {"headers", K::TextMap}, {"body", K::Text}, {"timeoutSecs", K::U64}, {"requestId", K::OptText}, {"onChunk", K::Channel}}, "unsigned 16-bit integer: the HTTP status, when the stream has ended", 3},
    C{"cancel_local_stream", S, {{"requestId", K::Text}}, "null", 3},
    C{"set_artifact_html", S, {{"id", K::Text}, {"html", K::Text}}, "null", 1},
    C{"clear_artifact_html", S, {{"id", K::Text}}, "null", 1},
    C{"update_tray_status", A, {{"payload", K::Record, "TrayStatusPayload"}}, "null", 1},
    C{"set_telemetry_consent", S, {{"enabled", K::Bool}}, "null", 1},
    C{"set_telemetry_context", S, {{"tags", K::TextMap}}, "null", 1},
    C{"set_telemetry_user", S, {{"id", K::Text}}, "null", 1},
    C{"resolve_local_session", A, {{"state", K::State, "AppState"}, {"provider", K::Text}, {"modelId", K::Text}}, "record CoreSession or null", 3},
    C{"list_local_sessions", A, {{"state", K::State, "AppState"}}, "list of records CoreSession", 3},
    C{"quorix_core_call", A, {{"state", K::State, "CoreSupervisorState"}, {"method", K::Text}, {"path", K::Text}, {"body", K::OptJson}}, "JSON value: the core's answer", 3},
    C{"quorix_core_status", A, {{"state", K::State, "CoreSupervisorState"}}, "JSON object: the core link's status", 3},
    C{"quorix_core_snapshot", A, {{"state", K::State, "CoreSupervisorState"}}, "JSON object with member snapshot", 3},
    C{"quorix_core_run_host_step", A, {{"state", K::State, "CoreSupervisorState"}, {"operationId", K::Text}}, "JSON value: the step's outcome", 3},
    C{"quorix_core_finish_session_step", A, {{"action", K::Text}}, "null", 3},
    C{"set_provider_api_key", A, {{"provider", K::Text}, {"apiKey", K::Text}}, "null", 3},
    C{"get_provider_api_keys", A, {}, "object: the API key of each provider that has one", 3},
    C{"delete_provider_api_key", A, {{"provider", K::Text}}, "null", 3},
}};
// clang-format on

constexpr std::size_t count_mode(shell::RunMode mode) {
  // Compares the mode of every row. The table is constexpr and count_if can run at compile time
  // since C++20, so the assertions below get their numbers from the compiler and cost nothing at
  // run time. count_if returns a signed type; the cast brings it to the unsigned type of the
  // signature, and as a count is never negative the value stays the same. With the present rows S
  // gives 64 and A gives 107.
  return static_cast<std::size_t>(
      std::count_if(kTable.begin(), kTable.end(), [&](C const& c) { return c.mode() == mode; }));
}

// Counts by the number at the end of a row. Rows with the same owner need not lie together: those
// of owner 3 stand in separate groups, such as start_server and its neighbours, the local HTTP
// commands and the session commands, with rows of other owners in between. The count therefore
// visits the whole table and cannot be taken from a first and a last position.
constexpr std::size_t count_owner(int owner) {
  // An owner that no row carries gives 0 and not an error, as 2 and 8 do at present. A mistyped
  // owner in a row is thus not noticed here; it shows in the assertion below, where the total of
  // the right owner comes out one too low.
  return static_cast<std::size_t>(
      std::count_if(kTable.begin(), kTable.end(), [&](C const& c) { return c.owner() == owner; }));
}

// The two totals add up to 171 rows. A command turned from S to A gives 63 and 108, and the build
// stops until the new numbers stand here. To add a command, write its row, raise kCommandCount,
// raise one total here and one owner total below, and write the page's list again as
// command_names_test.cpp describes. Renaming a command changes no total; that test is what notices
// it.
static_assert(count_mode(S) == 64 && count_mode(A) == 107);
// These nine totals also add up to 171, so every row belongs to one of the owners listed. Moving a
// row from owner 9 to owner 3 gives 20 and 29 and breaks two of the terms. A new row with an owner
// not listed, such as 2, would leave all nine right, and only the mode totals above, then 65 or
// 108, would stop the build. A new owner therefore needs a term of its own here.
static_assert(count_owner(1) == 52 && count_owner(3) == 28 && count_owner(4) == 11 && count_owner(5) == 1 &&
              count_owner(6) == 6 && count_owner(7) == 4 && count_owner(9) == 21 && count_owner(10) == 14 &&
              count_owner(11) == 34);

}  // namespace

// The span refers to the table itself. Nothing is copied, and it stays valid for the whole run
// because the table has static storage. The rows come in table order, not sorted by name, and are
// const, so a caller cannot change them. command_names_test.cpp passes the names from this span
// through a std::set, which sorts them and would merge two rows with one name.
std::span<shell::CommandSpec const> command_table() { return kTable; }

// Returns a pointer into the same table, not to be deleted, or null for a name without a row, so a
// caller has to test it before reading the row. The name is compared as a whole and with case:
// mkdir is found, while MkDir and mkdi are not, and an empty name gives null. Plugin commands,
// whose keys begin with plugin:, have no rows here and are not found either.
shell::CommandSpec const* find_command(std::string_view name) {
  // Goes from the top and stops at the first match: join_path takes one comparison,
  // delete_provider_api_key in the last row takes 171. The loop variable has to be a reference,
  // because the address of a copy would point to a local object that is gone after the return.
  // Names have to be unique, since a second row with the same name would never be returned.
  for (C const& c : kTable)
    if (c.name() == name) return &c;
  // Reached when no row has matched. There is no default row and nothing is thrown, so it is for
  // the caller to report an unknown name.
  return nullptr;
}

}  // namespace qc::lib
