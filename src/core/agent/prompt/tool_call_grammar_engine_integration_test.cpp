// The grammars and the schema on the real llama.cpp engine, the llama-server shipped with the
// program: llama.cpp's own GBNF parser accepts every grammar a turn can build, and what the tiny
// model samples under them parses and passes the batch rules except where no grammar can help.
// Random weights: only structure is checked.

#include "core/agent/prompt/batch_rules.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/prompt/tool_call_parse.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "testing/llama-engine/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qc::agent::prompt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means that no HTTP response arrived, so the status checks in the tests also catch
// a failed connection. When the body is not JSON, value is a discarded value and no exception is
// thrown.
struct Reply {
  int status = 0;
  std::string body;
  json value;
};

// Starts one engine for the whole suite and shares it through static members. The tests only send
// requests to it, and each request carries its own grammar or schema and seed.
class GrammarOnEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qc-agent-grammar-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    llama_engine::EngineOptions options;
    // One thread: the machine is shared with the other tests.
    options.extra_args = {"-t", "1"};
    options.ctx_size = 2048;
    auto started = llama_engine::start_shipped_engine(QC_BINARY_DIR, s_dir, std::move(options));
    // The error is stored instead of reported here, and SetUp then fails each test with that text.
    if (!started) {
      s_problem = started.error();
      return;
    }
    s_engine = new llama_engine::Engine(std::move(*started));
  }
  static void TearDownTestSuite() {
    // The engine was started with this directory, so it is destroyed before the directory is
    // removed. Deleting a null pointer does nothing, which covers a failed start.
    delete s_engine;
    s_engine = nullptr;
    std::error_code ec;
    if (!s_dir.empty()) fs::remove_all(s_dir, ec);
  }
  void SetUp() override { ASSERT_TRUE(s_engine) << s_problem; }

  static Reply post(std::string const& path, json const& body) {
    httplib::Client client("127.0.0.1", s_engine->port());
    client.set_read_timeout(300s);
    auto res = client.Post(path, body.dump(), "application/json");
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.value = json::parse(r.body, nullptr, false);
    return r;
  }

  // The temperature is above zero, so different seeds can give different answers under the same
  // grammar.
  static Reply complete(std::string const& grammar, int n_predict, int seed, std::string const& prompt = "Tools:") {
    return post(
        "/completion",
        {{"prompt", prompt}, {"n_predict", n_predict}, {"grammar", grammar}, {"seed", seed}, {"temperature", 0.8}});
  }

  static inline llama_engine::Engine* s_engine = nullptr;
  static inline std::string s_problem;
  static inline fs::path s_dir;
};

// Turning these off leaves only MCP names for tool.view to load. Without MCP names as well, the
// builder has to leave tool.view out.
DisabledTools every_loadable_tool() {
  DisabledTools out;
  for (auto const& spec : runtime::kToolCatalogue)
    if (spec.loadable) out.emplace(spec.name);
  return out;
}

// The second name holds a quote, a backslash and a line feed, so it exercises both escaping steps
// of the name literal.
std::vector<std::string> const kMcp{"mcp.files.read_file", "mcp.odd.say\"hi\\\n", "mcp.my-server.search-2"};
std::vector<std::string> const kSkills{"notes", "pdf-tools"};

// Each case takes a different path through the builder: no extras, each prelude, a missing
// terminal list, tool.view left out, tool.view kept only for MCP names, and a skill name that
// needs escaping.
std::vector<std::pair<std::string, ToolCallGrammarInputs>> grammar_cases() {
  return {
      {"plain", {}},
      {"think, skills, MCP", {.active_skills = kSkills, .think = true, .mcp_tool_names = kMcp}},
      {"channel without terminals", {.channel_mode = true, .disabled_tools = {"reply", "finish"}}},
      {"nothing to load", {.active_skills = {"notes"}, .disabled_tools = every_loadable_tool()}},
      {"MCP only", {.mcp_tool_names = kMcp, .disabled_tools = every_loadable_tool()}},
      {"quote in a skill name", {.active_skills = {"a\"b\\c"}}},
  };
}

TEST_F(GrammarOnEngine, EveryGrammarIsAcceptedAndAnEmptyRuleIsNot) {
  for (auto const& [name, inputs] : grammar_cases()) {
    SCOPED_TRACE(name);
    // One token is enough, because the request is about whether the grammar is accepted and not
    // about the answer.
    Reply const r = complete(build_tool_call_grammar(inputs), 1, 1);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // What the mend avoids: the rule written with nothing after "::=".
  std::string const with_empty_rule =
      build_tool_call_grammar({.disabled_tools = every_loadable_tool()}) + "rare-tool-name ::= \nextra ::= \"x\"\n";
  // The base grammar has no rare-tool-name rule, since nothing can be loaded, so the appended text
  // is its only definition. The refusal shows that the check above can really fail.
  Reply const refused = complete(with_empty_rule, 1, 1);
  EXPECT_EQ(refused.status, 400) << refused.body;
}

TEST_F(GrammarOnEngine, SampledAnswersParseAndBreakOnlyWhatNoGrammarCanExclude) {
  std::vector<McpCatalogEntry> entries;
  for (auto const& n : kMcp) entries.push_back({n, "s", "t", std::nullopt, nlohmann::ordered_json::object(), false});
  // The context below keeps a pointer to this registry, so the registry has to live as long as the
  // batches are being checked.
  McpToolRegistry const registry(McpCatalog{entries, 0}, 30);
  ToolClassContext const context{&registry};

  struct Prelude {
    std::string_view name;
    bool channel;
    bool think;
  };
  std::size_t eos_answers = 0;
  for (Prelude const p :
       {Prelude{"none", false, false}, Prelude{"think", false, true}, Prelude{"channel", true, false}}) {
    std::string const grammar = build_tool_call_grammar(
        {.active_skills = kSkills, .channel_mode = p.channel, .think = p.think, .mcp_tool_names = kMcp});
    for (int seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
      Reply const r = complete(grammar, 768, seed);
      ASSERT_EQ(r.status, 200) << r.body;
      std::string const content = r.value["content"].get<std::string>();
      // An answer that ran into the 768 token limit may stop in the middle of a call, so only
      // answers that ended by themselves are parsed. The counter makes sure that the loop did not
      // skip all of them.
      if (r.value["stop_type"] != "eos") continue;
      ++eos_answers;
      auto parsed = parse_tool_calls(content, p.channel);
      ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << content;
      EXPECT_GE(parsed->calls.size(), 1u);
      EXPECT_LE(parsed->calls.size(), 8u);
      // The grammar limits the position of terminal calls but has no rule for a call that must be
      // alone. It also asks for just one character in the reply text, and a space would satisfy
      // that.
      for (auto const& issue : validate_tool_batch(parsed->calls, context))
        EXPECT_TRUE(issue.kind == BatchIssueKind::MustRunSolo || issue.kind == BatchIssueKind::ReplyTextMissing)
            << issue.message << "\n"
            << content;
    }
  }
  // Fixed seeds: the same answers every run; some of them end by end of sequence.
  EXPECT_GE(eos_answers, 1u);
}

TEST_F(GrammarOnEngine, AnAnswerCutAtTheTokenLimitIsIncomplete) {
  std::string const grammar = build_tool_call_grammar({});
  std::size_t cut = 0;
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    Reply const r = complete(grammar, 6, seed);
    ASSERT_EQ(r.status, 200) << r.body;
    // Six tokens normally end inside the first call. A seed that stops for another reason is
    // skipped, and the count at the end requires at least one real cut.
    if (r.value["stop_type"] != "limit") continue;
    auto parsed = parse_tool_calls(r.value["content"].get<std::string>(), false);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "tool-call JSON value is incomplete");
    ++cut;
  }
  EXPECT_GE(cut, 1u);
}

TEST_F(GrammarOnEngine, TheSchemaAsResponseFormatYieldsCallsOfTheEnum) {
  // The builder returns ordered_json, which is a different type from json, so the schema is
  // converted by way of its text.
  json const schema = json::parse(build_tool_call_schema(kSkills, {}, kMcp).dump());
  std::set<std::string> allowed;
  for (auto const& n : schema["json_schema"]["schema"]["items"]["properties"]["tool"]["enum"]) allowed.insert(n);
  std::size_t finished = 0;
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    Reply const r = post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "Call tools."}}}},
                                                  {"max_tokens", 768},
                                                  {"seed", seed},
                                                  {"response_format", schema}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto const& choice = r.value["choices"][0];
    // As with the grammar, only answers that finished by themselves are parsed, and at least one
    // of the three seeds has to get that far.
    if (choice["finish_reason"] != "stop") continue;
    auto parsed = parse_tool_calls(choice["message"]["content"].get<std::string>(), false);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_GE(parsed->calls.size(), 1u);
    EXPECT_LE(parsed->calls.size(), 8u);
    // Only the tool name is compared, because the schema accepts any object as arguments.
    for (auto const& call : parsed->calls) EXPECT_TRUE(allowed.contains(call.tool)) << call.tool;
    ++finished;
  }
  EXPECT_GE(finished, 1u);
}

}  // namespace
}  // namespace qc::agent::prompt
