/*
 * Runs one agent tool call through the dispatcher and reports it as JSON lines. tool_main turns
 * the command line into options, picks the working folder and prints; run_tool_call builds the
 * tool context from the options, dispatches the call and returns the lines. Two scripted gates
 * stand where a user would answer, and they write their requests into the same list, so these come
 * before the outcome. Stdout points at stderr while the call runs.
 */
#include "testing/harness/tool_call.h"

#include "core/agent/policy/gate.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/docs/session_embedder.h"
#include "core/agent/tools/fs/fs_tools.h"
#include "core/agent/tools/web/url_guard.h"
#include "core/agent/tools/web/web_fetch.h"
#include "core/agent/turn/turn.h"
#include "core/sessions/mirror.h"
#include "lib/commands/agent.h"
#include "lib/commands/agent_documents.h"
#include "utils/http_client.h"
#include "utils/json_strict.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

namespace qc::harness {

namespace {

using Json = nlohmann::ordered_json;
namespace policy = agent::policy;
namespace tools = agent::tools;

// One value is one line: indent -1 adds no line breaks, and those inside strings are escaped. Tool
// output may hold bytes that are not UTF-8; `replace` substitutes them where the default handler
// would throw.
std::string line_of(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Collects the lines in the order they are added. The lock allows the gates to be asked from
// different threads.
class Lines {
 public:
  void add(Json const& value) {
    std::lock_guard const lock(m_mutex);
    m_lines.push_back(line_of(value));
  }
  // Moves the list out, so it is called once, after the dispatch has ended.
  std::vector<std::string> take() {
    std::lock_guard const lock(m_mutex);
    return std::move(m_lines);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;  // guarded by m_mutex
};

// Answers by a fixed script. What it remembers lasts as long as the gate, which is one
// run_tool_call.
class ApprovalGate final : public policy::AgentDecisionGate {
 public:
  ApprovalGate(ApprovalScript script, Lines& lines) : m_script(script), m_lines(lines) {}

  bool is_approval_remembered(std::string_view fingerprint) override {
    std::lock_guard const lock(m_mutex);
    return m_remembered.contains(std::string(fingerprint));
  }
  policy::GateDecision request_approval(policy::ApprovalRequest const& request, std::stop_token) override {
    Json resources = Json::array();
    for (auto const& r : request.affected_resources)
      resources.push_back(Json{{"kind", r.kind}, {"value", r.value}, {"operation", r.operation}});
    // Logged before the script is looked at, so a denied request shows up in the output too.
    m_lines.add(Json{{"kind", "approval_requested"},
                     {"request",
                      {{"tool", request.tool},
                       {"reason", request.reason},
                       {"affected_resources", resources},
                       {"fingerprint", request.fingerprint},
                       {"preview", request.preview},
                       {"can_remember", request.can_remember}}}});
    if (m_script == ApprovalScript::Deny) return false;
    // With `can_remember` false, AlwaysAllow works like AllowOnce: the call is allowed but its
    // fingerprint is not kept, so the same request would be asked again.
    if (m_script == ApprovalScript::AlwaysAllow && request.can_remember) {
      std::lock_guard const lock(m_mutex);
      m_remembered.insert(request.fingerprint);
    }
    return true;
  }

 private:
  ApprovalScript const m_script;
  Lines& m_lines;  // owned by run_tool_call
  std::mutex m_mutex;
  std::set<std::string> m_remembered;  // guarded by m_mutex
};

// Logs each request and gives the scripted answer; unlike the approval gate it remembers nothing.
class FolderGate final : public policy::FolderAccessGate {
 public:
  FolderGate(FolderScript script, Lines& lines) : m_script(script), m_lines(lines) {}
  policy::GateDecision request_folder_access(policy::FolderAccessRequest const& request, std::stop_token) override {
    m_lines.add(Json{{"kind", "folder_access_requested"},
                     {"request",
                      {{"tool", request.tool},
                       {"path", request.path},
                       {"display_name", request.display_name},
                       {"root_id", request.root_id},
                       {"reason", request.reason}}}});
    return m_script == FolderScript::Allow;
  }

 private:
  FolderScript const m_script;
  Lines& m_lines;  // owned by run_tool_call
};

// `details` is left out, not null, when the tool gave none.
Json outcome_json(tools::ToolOutcome const& outcome) {
  Json out{{"status", std::string(tools::tool_status_name(outcome.status))}, {"summary", outcome.summary}};
  if (outcome.details) out["details"] = *outcome.details;
  return out;
}

}  // namespace

ToolCallRun run_tool_call(ToolCallOptions const& options) {
  Lines lines;
  ToolCallRun run;
  tools::ToolOutcome outcome;
  Json args;
  if (auto parsed = utils::parse_json_ordered(options.arguments))
    args = std::move(*parsed);
  else
    outcome = {tools::ToolOutcomeStatus::Error, "the arguments are not valid JSON: " + parsed.error().message, {}};
  // An empty summary means that nothing has failed so far. Arguments that do not parse have set
  // one, so the set-up is skipped and the error goes straight to the outcome line.
  if (outcome.summary.empty()) {
    // The context keeps plain pointers to both gates, so they have to live until the dispatch
    // below has returned.
    ApprovalGate approvals(options.approve, lines);
    FolderGate folders(options.folder, lines);
    tools::ToolContext context;
    context.gate = &approvals;
    context.folder_gate = &folders;
    context.working_folder = options.working_folder;
    context.connected_roots =
        std::make_shared<tools::ConnectedRoots>(std::vector<tools::ConnectedRoot>{{options.working_folder, true}});
    // The program's document parser: for os.fs.read_document and for the PDFs the web fetch stores.
    auto const parse_document = lib::program_document_reader();
    tools::web::set_document_parser(parse_document);
    if (!options.web_stubs.empty()) {
      tools::web::UrlGuardSeam seam;
      // 0x7f000001 is 127.0.0.1. Only the exact ports of the stubs are allowed, not loopback as a
      // whole.
      for (auto const& [name, port] : options.web_stubs) seam.allowed.push_back({utils::UrlIpv4{0x7f000001u}, port});
      // Holds its own copy of the stubs, because the seam is handed over to the web tools and must
      // not refer to the caller's options.
      seam.resolver = [stubs = options.web_stubs](
                          std::string const& host,
                          std::uint16_t port) -> tl::expected<std::vector<tools::web::SocketAddress>, std::string> {
        for (auto const& [name, stub_port] : stubs)
          if (name == host) return std::vector<tools::web::SocketAddress>{{utils::UrlIpv4{0x7f000001u}, port}};
        return tl::make_unexpected(std::string("Name or service not known"));
      };
      tools::web::set_url_guard_seam(std::move(seam));
    }
    if (options.skills_data_folder) {
      auto skills = agent::runtime::load_agent_skills(*options.skills_data_folder);
      if (skills)
        context.skill_scripts =
            std::make_shared<tools::SkillScriptTable const>(agent::turn::skill_script_table(*skills));
      else
        outcome = {tools::ToolOutcomeStatus::Error, "the skills could not be loaded: " + skills.error(), {}};
    }
    http::Engine engine;
    auto sessions = std::make_shared<sessions::CoreSessionRegistry>();
    // Starts no server: it only registers a session for one that already listens on the port.
    // Without it the document search answers that the embedding model is not running.
    if (options.embedding_port) {
      sessions::CoreSession embedding;
      embedding.port = *options.embedding_port;
      embedding.model_id = std::string(tools::docs::kEmbeddingModel);
      embedding.is_embedding = true;
      embedding.provider = "llamacpp";
      sessions->upsert_session(std::move(embedding));
    }
    if (options.collection)
      context.documents = lib::make_collection_bridge(options.collection->first, {options.collection->second, {}, {}},
                                                      sessions, engine);
    // Checked again because loading the skills may have failed since the first check.
    if (outcome.summary.empty()) {
      auto dispatcher = tools::make_agent_tool_dispatcher(parse_document);
      outcome = dispatcher->dispatch_agent_tool({options.tool, std::move(args)}, context);
    }
  }
  // The gates' requests come first and the outcome is appended after them, so the last line is the
  // outcome, also after an error.
  run.lines = lines.take();
  run.lines.push_back(line_of(Json{{"kind", "outcome"}, {"outcome", outcome_json(outcome)}}));
  run.ok = outcome.status == tools::ToolOutcomeStatus::Ok;
  return run;
}

// Returns 0 for an ok outcome, 1 for another one (denied or error) and 2 for wrong usage or a
// failed set-up.
int tool_main(std::vector<std::string> const& args, bool keep) {
  ToolCallOptions options;
  std::optional<std::filesystem::path> cwd;
  std::size_t i = 0;
  bool usage = false;
  // Options come first; the first argument that is not a known option with a value ends the loop
  // and is taken as the tool's name. An option that lacks its value ends it too and is then
  // rejected for its leading `--`.
  for (; i < args.size(); ++i) {
    std::string const& a = args[i];
    if (a == "--approve" && i + 1 < args.size()) {
      std::string const& v = args[++i];
      if (v == "allow_once")
        options.approve = ApprovalScript::AllowOnce;
      else if (v == "always_allow")
        options.approve = ApprovalScript::AlwaysAllow;
      else if (v == "deny")
        options.approve = ApprovalScript::Deny;
      else
        usage = true;
    } else if (a == "--folder" && i + 1 < args.size()) {
      std::string const& v = args[++i];
      if (v == "allow")
        options.folder = FolderScript::Allow;
      else if (v == "deny")
        options.folder = FolderScript::Deny;
      else
        usage = true;
    } else if (a == "--cwd" && i + 1 < args.size()) {
      cwd = std::filesystem::absolute(args[++i]);
    } else if (a == "--web-stub" && i + 1 < args.size()) {
      std::string const& v = args[++i];
      auto const eq = v.find('=');
      int port = 0;
      // atoi gives 0 when no number follows, which the range check below rejects:
      // `pages.test=8080` is accepted, `pages.test=` is not.
      if (eq != std::string::npos) port = std::atoi(v.c_str() + eq + 1);
      if (eq == std::string::npos || eq == 0 || port <= 0 || port > 65535)
        usage = true;
      else
        options.web_stubs.emplace_back(v.substr(0, eq), static_cast<std::uint16_t>(port));
    } else if (a == "--skills" && i + 1 < args.size()) {
      options.skills_data_folder = std::filesystem::absolute(args[++i]);
    } else if (a == "--collection" && i + 1 < args.size()) {
      std::string const& v = args[++i];
      // Splits at the last `=`, so the folder may contain one but the name may not:
      // `/tmp/a=b=thread-1` gives `/tmp/a=b` and `thread-1`.
      auto const eq = v.rfind('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        usage = true;
      else
        options.collection.emplace(std::filesystem::absolute(v.substr(0, eq)), v.substr(eq + 1));
    } else if (a == "--embedding-port" && i + 1 < args.size()) {
      int const port = std::atoi(args[++i].c_str());
      if (port <= 0 || port > 65535)
        usage = true;
      else
        options.embedding_port = static_cast<std::uint16_t>(port);
    } else {
      break;
    }
  }
  if (usage || i >= args.size() || args[i].starts_with("--")) {
    std::fprintf(stderr,
                 "usage: qc-harness [--keep] tool [--approve allow_once|always_allow|deny] [--folder allow|deny]\n"
                 "                  [--cwd <dir>] [--web-stub <name>=<port>]... [--skills <data folder>]\n"
                 "                  [--collection <db folder>=<name>] [--embedding-port <port>]\n"
                 "                  <tool name> [<json arguments>]\n"
                 "  runs one agent tool call through the dispatcher in <dir> (default: a new temporary folder,\n"
                 "  removed afterwards unless --keep); gates answer as told (default: deny); a web stub's name\n"
                 "  resolves to 127.0.0.1:<port>, which the web tools' URL guard then allows; the skills of\n"
                 "  <data folder>/skills serve skill.run_script; the document tools read the collection <name>\n"
                 "  of the vector store in <db folder>, and their searches ask the embedding server on <port>\n");
    return 2;
  }
  options.tool = args[i];
  if (i + 1 < args.size()) options.arguments = args[i + 1];
  bool temporary = false;
  if (!cwd) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-harness-tool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    // Resolves symbolic links, so the path the tools report matches what a shell prints as its
    // working folder.
    cwd = std::filesystem::canonical(tmpl);
    // Only a folder made here is ever removed; one given by `--cwd` stays, and so does this one
    // with `--keep`.
    temporary = !keep;
  }
  options.working_folder = *cwd;
  // What the program's modules print on their own (the vector store's progress lines) goes to
  // stderr while the call runs: stdout carries the harness's JSON lines only.
  std::fflush(stdout);
  // Keeps the real stdout open under another descriptor, to be put back after the call.
  int const json_out = ::dup(STDOUT_FILENO);
  if (json_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("dup");
    return 2;
  }
  ToolCallRun const run = run_tool_call(options);
  // Flushes while stdout still points at stderr; text left in the buffer would otherwise come out
  // among the JSON lines after the switch back.
  std::fflush(stdout);
  ::dup2(json_out, STDOUT_FILENO);
  ::close(json_out);
  for (std::string const& line : run.lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (temporary) {
    // With an error code the removal does not throw, so a failed clean-up does not change the exit
    // code.
    std::error_code ec;
    std::filesystem::remove_all(*cwd, ec);
  }
  return run.ok ? 0 : 1;
}

}  // namespace qc::harness
