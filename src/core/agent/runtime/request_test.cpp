/*
 * Checks the request reader from JSON text and the collection name rule, mostly with tables of
 * cases. Request cases start from one minimal object with the four required fields, to which a
 * case appends further members. The tables compare error text by substring, so the wording in the
 * reader is part of what is fixed here, while the other request tests look at the values that
 * arrive in the record.
 */
#include "core/agent/runtime/request.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

// Left without its closing brace on purpose, so that `with` can append members before it adds the
// brace.
constexpr char const* kMinimal = R"({"run_id":"r","session_id":"s","model_id":"m","user_message":"hi")";

// `extra` must be empty or begin with a comma, otherwise the result is not valid JSON.
std::string with(std::string_view extra) { return std::string(kMinimal) + std::string(extra) + "}"; }

// Fixes the defaults of omitted fields. The three flags expected to be true are the ones a plain
// zero-initialized record would get wrong.
TEST(AgentTurnRequestTest, MinimalObjectTakesEveryDefault) {
  auto r = read_agent_turn_request_text(with(""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->run_id, "r");
  EXPECT_EQ(r->user_message, "hi");
  EXPECT_FALSE(r->provider);
  EXPECT_TRUE(r->attachments.empty());
  EXPECT_TRUE(r->external_roots.empty());
  EXPECT_FALSE(r->max_steps);
  EXPECT_FALSE(r->context_window);
  EXPECT_FALSE(r->auto_approve);
  EXPECT_FALSE(r->sampling_overridden);
  EXPECT_TRUE(r->web_search);
  EXPECT_TRUE(r->mcp_enabled);
  EXPECT_TRUE(r->auto_approve_mcp);
  EXPECT_FALSE(r->rag);
}

TEST(AgentTurnRequestTest, ReaderTable) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: reads; else a part of the error text
  };
  // Several rows sit on a boundary: 4294967296 is one above the 32-bit unsigned maximum,
  // -2147483649 one below the 32-bit signed minimum, and the positional rows have 7, 6 and 23
  // elements against 22 fields. The repeated `rag` expects "duplicate key", the parser's wording,
  // not the "duplicate field" of the record reader, which shows which layer refused it.
  Case const cases[] = {
      {"user_message missing", R"({"run_id":"r","session_id":"s","model_id":"m"})", "missing field `user_message`"},
      {"user_message null", R"({"run_id":"r","session_id":"s","model_id":"m","user_message":null})",
       "invalid type: null, expected a string for field `user_message`"},
      {"web_search null", with(R"(,"web_search":null)"), "field `web_search`"},
      {"provider null", with(R"(,"provider":null)"), ""},
      {"unknown key ignored", with(R"(,"not_a_field":[1,2])"), ""},
      {"rag twice", with(R"(,"rag":{"thread_collection":"a"},"rag":null)"), "duplicate key \"rag\""},
      {"kind Image", with(R"(,"attachments":[{"kind":"Image","name":"x"}])"),
       "unknown variant `Image`, expected `file` or `image` for field `kind`"},
      {"kind image", with(R"(,"attachments":[{"kind":"image","name":"x"}])"), ""},
      {"max_steps fraction", with(R"(,"max_steps":25.5)"), "field `max_steps`"},
      {"max_steps negative", with(R"(,"max_steps":-1)"), "field `max_steps`"},
      {"max_steps too large", with(R"(,"max_steps":4294967296)"), "field `max_steps`"},
      {"max_steps zero", with(R"(,"max_steps":0)"), ""},
      {"context_window max", with(R"(,"context_window":18446744073709551615)"), ""},
      {"context_window negative", with(R"(,"context_window":-5)"), "field `context_window`"},
      {"top_k float", with(R"(,"sampling":{"top_k":40.0})"), "field `top_k`"},
      {"top_k too small", with(R"(,"sampling":{"top_k":-2147483649})"), "field `top_k`"},
      {"rag without thread_collection", with(R"(,"rag":{"project_collection":"p"})"),
       "missing field `thread_collection`"},
      {"rag null", with(R"(,"rag":null)"), ""},
      {"capabilities not an array", with(R"(,"capabilities":"vision")"), "field `capabilities`"},
      {"capability not a string", with(R"(,"capabilities":[1])"), "field `capabilities`"},
      {"record of wrong type", R"("hello")", "invalid type: string \"hello\", expected struct AgentTurnRequest"},
      {"positional", R"(["r","s","m",null,[],null,"hi"])", ""},
      {"positional too short", R"(["r","s","m",null,[],null])",
       "invalid length 6, expected struct AgentTurnRequest with 22 elements"},
      {"positional too long",
       R"(["r","s","m",null,[],null,"hi",null,[],null,[],null,false,null,null,null,false,true,true,true,[],null,1])",
       "invalid length 23"},
      {"root positional", with(R"(,"external_roots":[["/a"],["/b",false]])"), ""},
      {"reasoning budget", with(R"(,"reasoning":{"enabled":true,"budget_tokens":4294967295})"), ""},
      {"reasoning budget over", with(R"(,"reasoning":{"budget_tokens":4294967296})"), "field `budget_tokens`"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_agent_turn_request_text(c.text);
    if (c.error.empty()) {
      // The error is streamed only when the expectation fails, so `error()` is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << r.error();
    } else {
      // An assertion rather than an expectation, because the next line needs an error to exist. A
      // failure here ends the test, and the remaining cases do not run.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(AgentTurnRequestTest, SubRecordsKeepTheirValuesAndOrder) {
  // Mixes given and omitted members: the first root leaves out `can_edit` and must get true,
  // `temperature` is written as an integer, and the attachment's `path` is an explicit null.
  auto r = read_agent_turn_request_text(with(
      R"(,"external_roots":[{"path":"/a"},{"path":"/b","can_edit":false}],"sampling":{"temperature":1,"top_p":0.9,"top_k":40},)"
      R"("rag":{"thread_collection":"t","attached_file_names":["b","a"]},"attachments":[{"kind":"file","name":"n","path":null}])"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->external_roots.size(), 2u);
  EXPECT_TRUE(r->external_roots[0].can_edit);
  EXPECT_FALSE(r->external_roots[1].can_edit);
  ASSERT_TRUE(r->sampling);
  // Comparing an optional with a plain value is also false when it is empty, so these lines check
  // presence as well.
  EXPECT_EQ(r->sampling->temperature, 1.0f);
  EXPECT_EQ(r->sampling->top_p, 0.9f);
  EXPECT_EQ(r->sampling->top_k, 40);
  EXPECT_FALSE(r->sampling->min_p);
  ASSERT_TRUE(r->rag);
  // The names are given in reverse alphabetical order, so a reader that sorted them would fail.
  EXPECT_EQ(r->rag->attached_file_names, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_FALSE(r->attachments[0].path);
}

TEST(AgentTurnRequestTest, PositionalArrayFillsFieldsInDeclarationOrder) {
  // Seven elements end at `user_message`, the last required field. The rest must fall back to
  // defaults, which `web_search` checks with its default of true.
  auto r = read_agent_turn_request_text(R"(["r","s","m","llamacpp",["vision"],8192,"hi"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, "llamacpp");
  EXPECT_EQ(r->capabilities, (std::vector<std::string>{"vision"}));
  EXPECT_EQ(r->context_window, 8192u);
  EXPECT_EQ(r->user_message, "hi");
  EXPECT_TRUE(r->web_search);
}

TEST(CollectionNameTest, Table) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // The last name ends in a two-byte UTF-8 letter, written as escapes, to show that letters
  // outside ASCII are refused.
  Case const cases[] = {{"thread_42", true}, {"a.b-c", true}, {"", false},
                        {"my docs", false},  {"x/y", false},  {"caf\xc3\xa9", false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_collection_name(c.name);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(r.error(), "Invalid collection name: '" + std::string(c.name) + "'");
    }
  }
}

}  // namespace
}  // namespace qc::agent::runtime
