/*
 * Turns the tools available to a turn into GBNF text or a JSON schema that limits what the model
 * can emit. The grammar builder first collects the usable names, then sorts the table rows into
 * step and terminal calls, and only then writes rules, because the shape of the array rule depends
 * on which of the two kinds are left. Fixed rule text comes from constant tables, while rules that
 * list names are built per call. The schema builder has its own name table and checks far less:
 * the tool name and the array length, but not the arguments. A built-in tool therefore has to be
 * added to both tables, and the counts in the header must match.
 */
#include "core/agent/prompt/tool_call_grammar.h"

#include "core/agent/runtime/tool_catalogue.h"
#include "core/agent/tools/tool_call.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agent::prompt {

// clang-format off
std::array<GrammarToolRow, kGrammarToolCount> const kGrammarToolTable{{
    {"tool.view", "tool-view", R"gbnf("{" ws "\"name\"" ws ":" ws rare-tool-name ws "}")gbnf"},
    {"os.shell.run", "shell-run", R"gbnf("{" ws "\"cmd\"" ws ":" ws non-empty-string ( ws "," ws "\"args\"" ws ":" ws string-array )? ( ws "," ws "\"cwd\"" ws ":" ws non-empty-string )? ( ws "," ws "\"timeoutMs\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.fs.archive.read_entry", "fs-archive-read-entry", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "," ws "\"entry\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.fs.archive.extract", "fs-archive-extract", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "," ws "\"destination\"" ws ":" ws non-empty-string ( ws "," ws "\"overwrite\"" ws ":" ws boolean )? ws "}")gbnf"},
    {"os.fs.archive.list", "fs-archive-list", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.fs.read_document", "fs-read-document", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ( ws "," ws "\"maxChars\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.fs.read", "fs-read", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ( ws "," ws "\"offset\"" ws ":" ws nonnegative-integer )? ( ws "," ws "\"limit\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.fs.write", "fs-write", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "," ws "\"content\"" ws ":" ws string ( ws "," ws "\"mode\"" ws ":" ws ( "\"replace\"" | "\"append\"" ) )? ws "}")gbnf"},
    {"os.fs.mkdir", "fs-mkdir", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ( ws "," ws "\"recursive\"" ws ":" ws boolean )? ws "}")gbnf"},
    {"os.fs.trash", "fs-trash", R"gbnf("{" ws "\"paths\"" ws ":" ws non-empty-string-array ws "}")gbnf"},
    {"os.fs.list", "fs-list", R"gbnf("{" ws ( "\"path\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.fs.grep", "fs-grep", R"gbnf("{" ws "\"pattern\"" ws ":" ws non-empty-string ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.fs.glob", "fs-glob", R"gbnf("{" ws "\"pattern\"" ws ":" ws non-empty-string ( ws "," ws "\"cwd\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.fs.edit", "fs-edit", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "," ws "\"oldString\"" ws ":" ws non-empty-string ws "," ws "\"newString\"" ws ":" ws string ( ws "," ws "\"replaceAll\"" ws ":" ws boolean )? ws "}")gbnf"},
    {"os.fs.hash", "fs-hash", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ( ws "," ws "\"algorithm\"" ws ":" ws ( "\"md5\"" | "\"sha1\"" | "\"sha256\"" | "\"sha512\"" ) )? ws "}")gbnf"},
    {"os.fs.diff", "fs-diff", R"gbnf("{" ws "\"pathA\"" ws ":" ws non-empty-string ws "," ws "\"pathB\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.fs.patch", "fs-patch", R"gbnf("{" ws "\"patch\"" ws ":" ws non-empty-string ( ws "," ws "\"apply\"" ws ":" ws boolean )? ws "}")gbnf"},
    {"os.http.request", "http-request", R"gbnf("{" ws "\"url\"" ws ":" ws non-empty-string ( ws "," ws "\"method\"" ws ":" ws non-empty-string )? ( ws "," ws "\"headers\"" ws ":" ws string-map )? ( ws "," ws "\"body\"" ws ":" ws string )? ( ws "," ws "\"timeoutMs\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.web.search", "web-search", R"gbnf("{" ws "\"query\"" ws ":" ws non-empty-string ( ws "," ws "\"maxResults\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.web.fetch", "web-fetch", R"gbnf("{" ws "\"url\"" ws ":" ws non-empty-string ( ws "," ws "\"extractMode\"" ws ":" ws ( "\"markdown\"" | "\"text\"" ) )? ( ws "," ws "\"maxChars\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"docs.list", "docs-list", R"gbnf("{" ws ( "\"scope\"" ws ":" ws ( "\"thread\"" | "\"project\"" ) ws )? "}")gbnf"},
    {"docs.retrieve", "docs-retrieve", R"gbnf("{" ws ( "\"query\"" ws ":" ws non-empty-string | "\"queries\"" ws ":" ws non-empty-string-array ) ( ws "," ws "\"top_k\"" ws ":" ws positive-integer )? ( ws "," ws "\"file_ids\"" ws ":" ws non-empty-string-array )? ( ws "," ws "\"scope\"" ws ":" ws ( "\"thread\"" | "\"project\"" ) )? ws "}")gbnf"},
    {"docs.chunks", "docs-chunks", R"gbnf("{" ws "\"file_id\"" ws ":" ws non-empty-string ws "," ws "\"start_order\"" ws ":" ws nonnegative-integer ws "," ws "\"end_order\"" ws ":" ws nonnegative-integer ( ws "," ws "\"scope\"" ws ":" ws ( "\"thread\"" | "\"project\"" ) )? ws "}")gbnf"},
    {"os.media.transcribe", "media-transcribe", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ( ws "," ws "\"language\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.media.youtube", "media-youtube", R"gbnf("{" ws "\"url\"" ws ":" ws non-empty-string ( ws "," ws "\"mode\"" ws ":" ws ( "\"transcript\"" | "\"frames\"" ) )? ( ws "," ws "\"maxFrames\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"vision.describe", "vision-describe", R"gbnf("{" ws "\"paths\"" ws ":" ws non-empty-string-array ws "," ws "\"prompt\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.git.status", "git-status", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.git.log", "git-log", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string ( ws "," ws "\"maxCount\"" ws ":" ws positive-integer )? ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? | "\"maxCount\"" ws ":" ws positive-integer ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? | "\"path\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.git.diff", "git-diff", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string ( ws "," ws "\"staged\"" ws ":" ws boolean )? ( ws "," ws "\"revision\"" ws ":" ws non-empty-string )? ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? | "\"staged\"" ws ":" ws boolean ( ws "," ws "\"revision\"" ws ":" ws non-empty-string )? ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? | "\"revision\"" ws ":" ws non-empty-string ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? | "\"path\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.git.show", "git-show", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string ws "," ws )? "\"revision\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.git.blame", "git-blame", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string ws "," ws )? "\"path\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.git.branch", "git-branch", R"gbnf("{" ws ( "\"cwd\"" ws ":" ws non-empty-string )? ws "}")gbnf"},
    {"os.proc.list", "proc-list", R"gbnf("{" ws ( "\"filter\"" ws ":" ws non-empty-string ( ws "," ws "\"maxEntries\"" ws ":" ws positive-integer )? | "\"maxEntries\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.proc.kill", "proc-kill", R"gbnf("{" ws "\"pid\"" ws ":" ws positive-integer ( ws "," ws "\"signal\"" ws ":" ws ( "\"SIGTERM\"" | "\"SIGKILL\"" | "\"SIGINT\"" | "\"SIGHUP\"" ) )? ws "}")gbnf"},
    {"os.code.symbols", "code-symbols", R"gbnf("{" ws "\"path\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"os.code.find", "code-find", R"gbnf("{" ws "\"name\"" ws ":" ws non-empty-string ( ws "," ws "\"kind\"" ws ":" ws symbol-kind )? ( ws "," ws "\"limit\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.code.refs", "code-refs", R"gbnf("{" ws "\"name\"" ws ":" ws non-empty-string ( ws "," ws "\"path\"" ws ":" ws non-empty-string )? ( ws "," ws "\"limit\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.proc.spawn", "proc-spawn", R"gbnf("{" ws "\"cmd\"" ws ":" ws non-empty-string ( ws "," ws "\"args\"" ws ":" ws string-array )? ( ws "," ws "\"cwd\"" ws ":" ws non-empty-string )? ( ws "," ws "\"cols\"" ws ":" ws positive-integer )? ( ws "," ws "\"rows\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.proc.read", "proc-read", R"gbnf("{" ws "\"procId\"" ws ":" ws non-empty-string ( ws "," ws "\"since\"" ws ":" ws nonnegative-integer )? ( ws "," ws "\"maxChars\"" ws ":" ws positive-integer )? ws "}")gbnf"},
    {"os.proc.write", "proc-write", R"gbnf("{" ws "\"procId\"" ws ":" ws non-empty-string ws "," ws "\"data\"" ws ":" ws string ws "}")gbnf"},
    {"os.proc.stop", "proc-stop", R"gbnf("{" ws "\"procId\"" ws ":" ws non-empty-string ( ws "," ws "\"signal\"" ws ":" ws ( "\"SIGTERM\"" | "\"SIGKILL\"" | "\"SIGINT\"" | "\"SIGHUP\"" ) )? ws "}")gbnf"},
    {"os.clipboard.read", "clipboard-read", R"gbnf("{" ws "}")gbnf"},
    {"os.clipboard.write", "clipboard-write", R"gbnf("{" ws "\"text\"" ws ":" ws string ws "}")gbnf"},
    {"os.notify", "notify", R"gbnf("{" ws "\"title\"" ws ":" ws non-empty-string ( ws "," ws "\"body\"" ws ":" ws string )? ws "}")gbnf"},
    {"reply", "reply", R"gbnf("{" ws "\"text\"" ws ":" ws non-empty-string ws "}")gbnf"},
    {"finish", "finish", R"gbnf("{" ws "\"summary\"" ws ":" ws non-empty-string ws "}")gbnf"},
}};
// clang-format on

std::array<std::string_view, kSchemaToolCount> const kSchemaToolNames{
    "tool.view",
    "skill.view",
    "skill.run_script",
    "os.shell.run",
    "os.fs.archive.read_entry",
    "os.fs.archive.extract",
    "os.fs.archive.list",
    "os.fs.read_document",
    "os.fs.read",
    "os.fs.write",
    "os.fs.mkdir",
    "os.fs.trash",
    "os.fs.list",
    "os.fs.grep",
    "os.fs.glob",
    "os.fs.edit",
    "os.fs.hash",
    "os.fs.diff",
    "os.fs.patch",
    "os.http.request",
    "os.web.search",
    "os.web.fetch",
    "docs.list",
    "docs.retrieve",
    "docs.chunks",
    "os.media.transcribe",
    "os.media.youtube",
    "vision.describe",
    "os.git.status",
    "os.git.log",
    "os.git.diff",
    "os.git.show",
    "os.git.blame",
    "os.git.branch",
    "os.proc.list",
    "os.proc.kill",
    "os.code.symbols",
    "os.code.find",
    "os.code.refs",
    "os.proc.spawn",
    "os.proc.read",
    "os.proc.write",
    "os.proc.stop",
    "os.clipboard.read",
    "os.clipboard.write",
    "os.notify",
    "reply",
    "finish",
};

namespace {

// clang-format off
constexpr std::string_view kMcpRules[] = {
    R"gbnf(json-object ::= "{" ws ( json-member ( ws "," ws json-member )* )? ws "}")gbnf",
    R"gbnf(json-member ::= string ws ":" ws json-value)gbnf",
    R"gbnf(json-array-generic ::= "[" ws ( json-value ( ws "," ws json-value )* )? ws "]")gbnf",
    R"gbnf(json-value ::= string | json-number | json-object | json-array-generic | boolean | "null")gbnf",
    R"gbnf(json-number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [+-]? [0-9]+ )?)gbnf",
};

// Both rules refer to skill-name, which is not defined here because its alternatives are the
// active skills of the turn. The builder writes that definition directly after these lines, and
// leaves out the whole group when there are no skills. As in the tool table, members come in one
// fixed order and each optional member brings its own leading comma.
constexpr std::string_view kSkillRules[] = {
    R"gbnf(skill-view-call ::= call-prefix "\"skill.view\"" args-prefix skill-view-args call-suffix)gbnf",
    R"gbnf(skill-view-args ::= "{" ws "\"name\"" ws ":" ws skill-name ws "}")gbnf",
    R"gbnf(skill-run-script-call ::= call-prefix "\"skill.run_script\"" args-prefix skill-run-script-args call-suffix)gbnf",
    R"gbnf(skill-run-script-args ::= "{" ws "\"skill\"" ws ":" ws skill-name ws "," ws "\"script\"" ws ":" ws non-empty-string ( ws "," ws "\"args\"" ws ":" ws string-array )? ( ws "," ws "\"timeout_ms\"" ws ":" ws positive-integer )? ws "}")gbnf",
};

// Referred to by the argument rule of os.code.find. It is kept out of the table row because a row
// holds only the right-hand side of a single rule.
constexpr std::string_view kSymbolKindRule =
    R"gbnf(symbol-kind ::= "\"class\"" | "\"struct\"" | "\"enum\"" | "\"trait\"" | "\"interface\"" | "\"method\"" | "\"function\"" | "\"macro\"" | "\"type\"" | "\"module\"" | "\"constant\"")gbnf";

// An empty string stands for an empty line.
constexpr std::string_view kCommonRules[] = {
    R"gbnf(call-prefix ::= "{" ws "\"tool\"" ws ":" ws)gbnf",
    R"gbnf(args-prefix ::= ws "," ws "\"args\"" ws ":" ws)gbnf",
    R"gbnf(call-suffix ::= ws "}")gbnf",
    "",
    R"gbnf(string-map ::= "{" ws ( string ws ":" ws string ( ws "," ws string ws ":" ws string )* )? ws "}")gbnf",
    R"gbnf(string-array ::= "[" ws ( string ( ws "," ws string )* )? ws "]")gbnf",
    R"gbnf(non-empty-string-array ::= "[" ws non-empty-string ( ws "," ws non-empty-string )* ws "]")gbnf",
    "",
    R"gbnf(string ::= "\"" chars "\"")gbnf",
    R"gbnf(non-empty-string ::= "\"" char+ "\"")gbnf",
    R"gbnf(chars ::= char*)gbnf",
    R"gbnf(char ::= [^"\\\x00-\x1f] | "\\" escape)gbnf",
    R"gbnf(escape ::= "\"" | "\\" | "/" | "b" | "f" | "n" | "r" | "t" | "u" hex hex hex hex)gbnf",
    R"gbnf(hex ::= [0-9a-fA-F])gbnf",
    "",
    R"gbnf(nonnegative-integer ::= "0" | [1-9] [0-9]*)gbnf",
    R"gbnf(positive-integer ::= [1-9] [0-9]*)gbnf",
    R"gbnf(boolean ::= "true" | "false")gbnf",
    R"gbnf(ws ::= [ \t\n\r]*)gbnf",
};
// clang-format on

constexpr std::string_view kArrayBothRule =
    R"gbnf(tool-call-array ::= "[" ws ( step-call ws "," ws ){0,7} ( step-call | terminal-call ) ws "]")gbnf";
// Used when only step calls or only terminal calls remain, so one alternative list covers every
// position. One call plus up to seven more gives 1 to 8 calls, the same bounds as the rule above.
constexpr std::string_view kArraySingleRule =
    R"gbnf(tool-call-array ::= "[" ws tool-call ( ws "," ws tool-call ){0,7} ws "]")gbnf";

// Separators go only between parts: one part comes back unchanged, and an empty vector gives an
// empty string. A caller that puts the result after "::=" must therefore make sure there is at
// least one part.
std::string join_with(std::vector<std::string> const& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Appends one rule and its line feed. An empty text gives a blank line, which is how the gaps in
// kCommonRules are produced.
void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// The reasoning block that has to come before the array. The name prefixes the generated rules, so
// "think" gives think-prelude, think-body and think-fragment. The views point at string literals,
// so they stay valid for the whole build. The closing marker must not be empty, because its first
// character is read without a check.
struct Prelude {
  std::string_view name;
  std::string_view open;
  std::string_view close;
};

}  // namespace

// Produces the list that both builders expect as their active skills. An empty result makes them
// drop the two skill tools altogether.
std::vector<std::string> active_skill_names(runtime::SkillsCatalogue const& catalogue) {
  std::vector<std::string> names;
  // All three conditions must hold: a skill that is enabled and compatible is still skipped when
  // it has even one unavailability reason.
  for (auto const& [name, entry] : catalogue.skills)
    if (entry.enabled && entry.compatible && entry.unavailable_reasons.empty()) names.push_back(name);
  return names;
}

// Escapes twice, first for JSON and then for GBNF, since the model has to produce the JSON
// spelling of the name. For a"b the JSON text is "a\"b", and the literal becomes "\"a\\\"b\"".
// Doing only one of the two steps would let a quote in a name end the literal early and turn the
// rest into grammar syntax.
std::string gbnf_json_name_literal(std::string_view name) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. Other non-ASCII characters stay as they are, because ASCII-only output is off.
  std::string const json =
      nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = "\"";
  // Only backslash and quote need care here. Control characters were already turned into JSON
  // escapes, so a line feed arrives as a backslash and an n, and leaves as \\n.
  for (char c : json) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

// For plain text such as the reasoning markers, which are not JSON and so get no quotes of their
// own in the output. Use gbnf_json_name_literal for a name inside a call.
std::string gbnf_text_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line feed would split the rule over two lines and break the one-rule-per-line
      // layout. The channel opening marker ends in one, so this case is really used.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
        break;
    }
  }
  out += '"';
  return out;
}

// These four characters have a meaning of their own in a bracket expression: a range, an escape,
// the closing bracket and negation. Others are returned as they are, which covers each character
// of the two closing markers used below.
std::string gbnf_class_char(char c) {
  // The braces select the initializer-list constructor, so the result is exactly two characters: a
  // backslash and c.
  if (c == '-' || c == '\\' || c == ']' || c == '^') return std::string{'\\', c};
  return std::string{c};
}

// Writes root first and the shared rules near the end. The order of the lines is only for reading,
// since GBNF rules find each other by name and may refer to later ones. What matters is that each
// rule referred to is also written, which is why the same flags guard both the references and the
// definitions.
std::string build_tool_call_grammar(ToolCallGrammarInputs const& inputs) {
  // DisabledTools compares with std::less<>, so a string_view can be looked up without building a
  // string.
  auto enabled = [&](std::string_view tool) { return !inputs.disabled_tools.contains(tool); };

  // The rare tools loaded with tool.view: loadable catalogue rows, then every MCP tool.
  std::vector<std::string> rare;
  for (runtime::ToolSpec const& spec : runtime::kToolCatalogue)
    if (spec.loadable && enabled(spec.name)) rare.push_back(gbnf_json_name_literal(spec.name));
  // disabled_tools is not consulted for MCP names, here or further down, so whoever fills
  // mcp_tool_names decides which of them are offered.
  for (auto const& name : inputs.mcp_tool_names) rare.push_back(gbnf_json_name_literal(name));
  // llama.cpp refuses a rule with nothing after "::=", so with nothing to load tool.view is
  // left out of the grammar instead.
  bool const offer_tool_view = !rare.empty();

  // Pointers into the constant table, in table order. Both the alternatives and the rule
  // definitions are written from this list, so a call rule is never referred to without being
  // defined.
  std::vector<GrammarToolRow const*> rows;
  for (GrammarToolRow const& row : kGrammarToolTable)
    if (enabled(row.tool) && (offer_tool_view || row.tool != "tool.view")) rows.push_back(&row);

  // Kept apart so that the array rule can restrict terminal calls to the last position. The class
  // comes from tools::classify_tool, not from the table, so a new row needs the right class there
  // too.
  std::vector<std::string> steps;
  std::vector<std::string> terminals;
  for (GrammarToolRow const* row : rows) {
    std::string rule = fmt::format("{}-call", row->stem);
    (tools::classify_tool(row->tool) == tools::ToolClass::Terminal ? terminals : steps).push_back(std::move(rule));
  }
  bool const skills = !inputs.active_skills.empty();
  if (skills) {
    // Right after tool.view when it is offered; at the front when it is not, or when no step
    // tool is left.
    std::size_t const at = (offer_tool_view || !enabled("tool.view")) ? std::min<std::size_t>(1, steps.size()) : 0;
    // The std::min above keeps the index inside the list when steps is empty. The position affects
    // only the order of the alternatives, not which calls the grammar accepts.
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), {"skill-view-call", "skill-run-script-call"});
  }
  bool const mcp = !inputs.mcp_tool_names.empty();
  // One alternative stands for all MCP tools. Their names are told apart later, in mcp-tool-name.
  if (mcp) steps.emplace_back("mcp-call");

  std::optional<Prelude> prelude;
  // Channel mode wins when both flags are set, so at most one prelude is written. With neither
  // flag the answer has to start directly with the array.
  if (inputs.channel_mode)
    prelude = Prelude{"channel", "<|channel>thought\n", "<channel|>"};
  else if (inputs.think)
    prelude = Prelude{"think", "<think>", "</think>"};

  std::string out;
  out.reserve(16 * 1024);
  // llama.cpp starts matching at the rule called root. With a prelude the markers are mandatory,
  // though the text between them may be empty.
  line(out, prelude ? fmt::format("root ::= {}-prelude tool-call-array", prelude->name) : "root ::= tool-call-array");
  // With both kinds present, up to seven step calls may come first, and the last call is of either
  // kind. A shell run followed by a reply is accepted, while a reply followed by a shell run is
  // not.
  if (!steps.empty() && !terminals.empty()) {
    line(out, kArrayBothRule);
    line(out, fmt::format("step-call ::= {}", join_with(steps, " | ")));
    line(out, fmt::format("terminal-call ::= {}", join_with(terminals, " | ")));
  } else {
    line(out, kArraySingleRule);
    // At least one of the two lists is empty in this branch, so joining them simply yields the
    // other one in its existing order.
    std::vector<std::string> all = steps;
    all.insert(all.end(), terminals.begin(), terminals.end());
    line(out, fmt::format("tool-call ::= {}", join_with(all, " | ")));
  }
  // Takes os.fs.read to fs-read-call, whose name literal is "\"os.fs.read\"" and whose arguments
  // are fs-read-args. The separate stem is needed because llama.cpp rule names take letters,
  // digits and hyphens, but not the dots and underscores found in tool names.
  for (GrammarToolRow const* row : rows) {
    line(out, fmt::format("{}-call ::= call-prefix {} args-prefix {}-args call-suffix", row->stem,
                          gbnf_json_name_literal(row->tool), row->stem));
    // The argument rule is passed as a value and not as part of the format string, so its braces
    // are copied as they stand.
    line(out, fmt::format("{}-args ::= {}", row->stem, row->argument_rule));
  }
  if (mcp) {
    // MCP tools have no row with an argument shape, so their arguments may be any JSON object.
    // Only the name is limited to the list.
    line(out, "mcp-call ::= call-prefix mcp-tool-name args-prefix json-object call-suffix");
    std::vector<std::string> names;
    for (auto const& name : inputs.mcp_tool_names) names.push_back(gbnf_json_name_literal(name));
    line(out, fmt::format("mcp-tool-name ::= {}", join_with(names, " | ")));
    for (std::string_view rule : kMcpRules) line(out, rule);
  }
  // The same flag added the two skill calls to the step list, so skill-name always has at least
  // one alternative when it is written.
  if (skills) {
    for (std::string_view rule : kSkillRules) line(out, rule);
    std::vector<std::string> names;
    for (auto const& name : inputs.active_skills) names.push_back(gbnf_json_name_literal(name));
    line(out, fmt::format("skill-name ::= {}", join_with(names, " | ")));
  }
  // Written on every build, so the reference from os.code.find always resolves, whatever else is
  // left out.
  line(out, kSymbolKindRule);
  // The same flag controls the tool.view row, so that row never appears without this definition.
  if (offer_tool_view) line(out, fmt::format("rare-tool-name ::= {}", join_with(rare, " | ")));
  for (std::string_view rule : kCommonRules) line(out, rule);

  // Builds a body that may contain the beginning of the closing marker as long as it then breaks
  // off. For "</think>" there are eight alternatives, one per character of the marker: [^<]+, then
  // "<" [^/], then "</" [^t], and so on. The text "</p" is matched by the third of them.
  if (prelude) {
    std::string_view const close = prelude->close;
    std::vector<std::string> fragments;
    fragments.push_back(fmt::format("[^{}]+", gbnf_class_char(close[0])));
    // k is the length of the marker part already matched, and close[k] is the character that must
    // not follow it. Starting at 1 is right because the length 0 case is the fragment added above.
    for (std::size_t k = 1; k < close.size(); ++k)
      fragments.push_back(fmt::format("{} [^{}]", gbnf_text_literal(close.substr(0, k)), gbnf_class_char(close[k])));
    line(out, fmt::format("{}-prelude ::= {} {}-body {} prelude-trail-ws", prelude->name,
                          gbnf_text_literal(prelude->open), prelude->name, gbnf_text_literal(close)));
    // The star allows an empty body, so a model may close its reasoning at once.
    line(out, fmt::format("{}-body ::= {}-fragment*", prelude->name, prelude->name));
    line(out, fmt::format("{}-fragment ::= {}", prelude->name, join_with(fragments, " | ")));
    // The limit of eight keeps the model from producing blank characters without end between the
    // marker and the array. The doubled backslashes leave the escapes for the grammar parser to
    // read.
    line(out, "prelude-trail-ws ::= ( [ \\t\\n\\r] ){0,8}");
  }
  return out;
}

// Looser than the grammar: it does not tie arguments to a tool, nor does it keep terminal calls in
// the last place. Answers produced under it need those checks afterwards. The ordered JSON type
// keeps the members in the order written here.
nlohmann::ordered_json build_tool_call_schema(std::span<std::string const> active_skills,
                                              DisabledTools const& disabled_tools,
                                              std::span<std::string const> mcp_tool_names) {
  using Json = nlohmann::ordered_json;
  Json names = Json::array();
  for (std::string_view name : kSchemaToolNames) {
    if (disabled_tools.contains(name)) continue;
    // Without an active skill neither tool has anything to name. The skill names themselves do not
    // appear in the schema, so only whether the list is empty matters.
    if (active_skills.empty() && (name == "skill.view" || name == "skill.run_script")) continue;
    names.push_back(name);
  }
  // Added as plain strings, without the literal helpers, because the JSON library does the
  // escaping when the schema is serialized.
  for (auto const& name : mcp_tool_names) names.push_back(name);
  // In these braces, a list made up only of pairs that start with a string becomes an object, and
  // other lists become arrays. That is why "required" turns into an array of two names.
  Json items = {
      {"type", "object"},
      {"properties",
       {{"tool", {{"type", "string"}, {"enum", std::move(names)}}},
        {"args", {{"type", "object"}, {"additionalProperties", true}}}}},
      {"required", {"tool", "args"}},
      {"additionalProperties", false},
  };
  // The limits of 1 and 8 repeat those of the two array rules in the grammar, so a change to the
  // batch size has to be made in both places.
  return Json{
      {"type", "json_schema"},
      {"json_schema",
       {{"name", "quorix_agent_tool_calls"},
        {"strict", true},
        {"schema", {{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", std::move(items)}}}}},
  };
}

}  // namespace qc::agent::prompt
