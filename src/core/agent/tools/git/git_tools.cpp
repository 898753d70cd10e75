#include "core/agent/tools/git/git_tools.h"

#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"

#include <fmt/format.h>

namespace qc::agent::tools {

namespace {

std::optional<std::string> string_arg(Json const& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

tl::expected<std::vector<std::string>, ToolOutcome> git_tool_arguments(ToolCallPayload const& call) {
  Json const& args = call.args;
  std::string_view const name = call.tool;
  std::vector<std::string> out;
  if (name == "os.git.status") {
    out = {"status", "--porcelain=v1", "--branch"};
  } else if (name == "os.git.log") {
    std::uint64_t const count = get_bounded_count_arg(args, "maxCount", 20, 200);
    out = {"log", "--date=iso-strict", "--pretty=format:%H%x09%an%x09%ad%x09%s", fmt::format("--max-count={}", count)};
    if (auto path = string_arg(args, "path")) out.insert(out.end(), {"--", *path});
  } else if (name == "os.git.diff") {
    // After the subcommand: the repository's diff.external and textconv filters stay unused.
    out = {"diff", "--no-ext-diff", "--no-textconv"};
    if (auto it = args.is_object() ? args.find("staged") : args.end();
        args.is_object() && it != args.end() && *it == Json(true))
      out.push_back("--staged");
    if (auto revision = string_arg(args, "revision")) out.insert(out.end(), {"--end-of-options", *revision});
    if (auto path = string_arg(args, "path")) out.insert(out.end(), {"--", *path});
  } else if (name == "os.git.show") {
    auto revision = require_string_arg(args, "revision");
    if (!revision) return tl::make_unexpected(error_outcome(std::move(revision).error()));
    out = {"show", "--no-ext-diff", "--no-textconv", "--stat", "--format=fuller", "--end-of-options", *revision};
  } else if (name == "os.git.blame") {
    auto path = require_string_arg(args, "path");
    if (!path) return tl::make_unexpected(error_outcome(std::move(path).error()));
    // blame runs a textconv filter of the repository's attributes too.
    out = {"blame", "--no-textconv", "--", *path};
  } else if (name == "os.git.branch") {
    out = {"branch", "--all", "--no-color"};
  } else {
    return tl::make_unexpected(error_outcome(fmt::format("Unsupported git tool: {}", name)));
  }
  return out;
}

ToolOutcome run_git_tool(ToolCallPayload const& call, ToolContext& context) {
  std::filesystem::path cwd = context.working_folder;
  if (auto folder = string_arg(call.args, "cwd")) cwd = resolve_tool_path(context.working_folder, *folder);
  auto arguments = git_tool_arguments(call);
  if (!arguments) return std::move(arguments).error();
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), arguments->begin(), arguments->end());
  // A repository's core.fsmonitor names a program git would start for any of these commands;
  // the environment's setting overrides every config file.
  std::vector<std::pair<std::string, std::string>> env{
      {"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", "false"}};
  return run_program_to_outcome(std::move(argv), cwd, std::move(env), "Could not run git: ");
}

void register_git_tools(ToolBodies& bodies) { bodies.add_prefix("os.git.", run_git_tool); }

}  // namespace qc::agent::tools
