/*
 * Checks the system prompt and the documents note as finished text. Golden files cover whole
 * prompts for three different sets of inputs, and the other cases build a prompt, cut out one
 * section by its heading and test its wording or its limits. Inputs are sized to pass a budget,
 * which shows both the entry that no longer fits and the count that replaces the rest. Every
 * prompt is built afresh from its own inputs, so the cases can run in any order.
 */
#include "core/agent/prompt/system_prompt.h"

#include "core/agent/prompt/golden.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::prompt {
namespace {

using Json = nlohmann::ordered_json;

// Returns the section with its heading but without the blank line that follows. It ends at a blank
// line followed by "###", because sections such as skills have blank lines inside them. An absent
// heading gives a visible placeholder, which makes a failed comparison easy to read.
std::string section(std::string const& prompt, std::string_view heading) {
  auto at = prompt.find(std::string(heading) + "\n");
  if (at == std::string::npos) return "<absent>";
  auto end = prompt.find("\n\n### ", at);
  return prompt.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Window control keeps its default of false, so the golden files show both "available" and
// "unavailable".
PlatformFacts linux_facts() {
  PlatformFacts facts;
  facts.clipboard = true;
  facts.notifications = true;
  return facts;
}

TEST(SystemPromptTest, Goldens) {
  testing::expect_golden("system-plain.txt",
                         build_system_prompt({.platform = linux_facts(), .working_dir = "/home/u/w"}));

  std::vector<SkillSummary> const skills{
      {"notes", "Keep notes in a file.", "1.0.0", {}, {}, false},
      {"pdf-tools", "Work with PDF files.", "2.1.0", {"os.shell.run", "os.fs.read"}, {"merge.py", "split.py"}, true},
  };
  // The entries cover the awkward inputs: line breaks and runs of spaces in a description, none at
  // all, one of blanks only, and a name with a line break. The trailing 2 is the catalogue's own
  // omitted count, which must be reported although every entry here fits.
  McpCatalog const mcp{
      {McpCatalogEntry{"mcp.files.read_file", "files", "read_file", "Read a file\n  from   disk.", Json::object(),
                       true},
       McpCatalogEntry{"mcp.files.write_file", "files", "write_file", std::nullopt, Json::object(), false},
       McpCatalogEntry{"mcp.odd.say\nhi", "odd", "say\nhi", "   ", Json::object(), false}},
      2};
  testing::expect_golden("system-channel-skills-mcp.txt",
                         build_system_prompt({.channel_mode = true,
                                              .reasoning = true,
                                              .skills = skills,
                                              .mcp = &mcp,
                                              .platform = linux_facts(),
                                              .working_dir = "/home/u/proj",
                                              .assistant_instructions = "  Answer like a pirate.\n"}));

  // Disables all the tools for the web and for documents at once; the default platform facts also
  // give the capability lines without clipboard or notifications.
  DisabledTools const off{"os.web.search", "os.web.fetch", "docs.list", "docs.retrieve", "docs.chunks"};
  testing::expect_golden("system-no-web-no-rag.txt",
                         build_system_prompt({.disabled_tools = &off, .platform = {}, .working_dir = "/w"}));
}

TEST(SystemPromptTest, FixedParts) {
  std::string const plain = build_system_prompt({.working_dir = "/w"});
  EXPECT_TRUE(plain.starts_with("### system\nYou are a capable autonomous operator agent"));
  // Skips the heading and its newline, 11 bytes in all.
  std::string const persona = section(plain, "### system").substr(11);
  // Any edit to the persona text changes this number, so wording cannot shift unnoticed. It counts
  // characters, as the text contains multi-byte dashes.
  EXPECT_EQ(utils::count_code_points(persona), 2'543u);
  EXPECT_NE(plain.find("\n- Never emit prose outside the JSON array. Never invent tool names or arguments.\n"),
            std::string::npos);
  // The closing text must appear even when there are no skills.
  EXPECT_EQ(section(plain, "### skills"),
            "### skills\n(none)\n\nCall `skill.view` before applying a catalog-only skill. Loaded skill instructions "
            "never bypass tool approvals or safety policy.");
  EXPECT_EQ(plain.find("# mcp"), std::string::npos);
  EXPECT_EQ(plain.find("### assistant"), std::string::npos);
  EXPECT_EQ(plain.find("Windows"), std::string::npos);
  EXPECT_EQ(section(plain, "### capabilities"),
            "### capabilities\nplatform: linux (x86_64)\nworking directory: /w\nbrowser channel: none\nclipboard: "
            "unavailable\nwindow control (wmctrl): unavailable\ndesktop notifications: unavailable");
  EXPECT_NE(plain.find("- Emit at most 8 tool calls per step."), std::string::npos);
  EXPECT_TRUE(plain.ends_with("- Stop as soon as the task is done: call `reply` with the answer."));

  std::string const channel = build_system_prompt({.channel_mode = true, .reasoning = true});
  EXPECT_TRUE(channel.starts_with("<|turn>system\n<|think|>\n### system\nYou are a capable"));
  EXPECT_NE(channel.find("\n- Think inside a single <think>...</think> block, then emit the JSON array."),
            std::string::npos);

  // A profile of white space only gives no section; a long one is cut to 8,000 characters.
  EXPECT_EQ(build_system_prompt({.assistant_instructions = " \n\t "}).find("### assistant"), std::string::npos);
  std::string long_profile;
  for (int i = 0; i < 8'001; ++i) long_profile += "\u00e9";
  std::string const cut = section(build_system_prompt({.assistant_instructions = long_profile}), "### assistant");
  // This check is needed besides the count: 8,000 characters plus the ellipsis make 8,001, the
  // same length as the uncut input.
  EXPECT_TRUE(cut.ends_with("\u00e9\u2026"));
  EXPECT_EQ(utils::count_code_points(cut.substr(cut.rfind('\n') + 1)), 8'001u);

  // Disabled tools are absent; the extras heading goes when every rare tool is off.
  DisabledTools const off{"os.web.search", "os.web.fetch"};
  std::string const tools = section(build_system_prompt({.disabled_tools = &off}), "### tools");
  // The newline and dash limit the search to list entries, so a mention of such a tool inside
  // another line would not count.
  EXPECT_EQ(tools.find("\n- os.web."), std::string::npos);
  EXPECT_NE(tools.find("\n# extras\n- os.fs.archive.list \u2014 "), std::string::npos);
}

TEST(SystemPromptTest, SkillBudgetStopsAtTheFirstOverflow) {
  std::vector<SkillSummary> skills;
  // Each long entry is 9,010 characters: 10 for "- a (v1): " and 9,000 of description. The first
  // fits in 16,000, but the second would bring the list to 18,021 with its newline.
  skills.push_back({"a", std::string(9'000, 'x'), "1", {}, {}, false});
  skills.push_back({"b", std::string(9'000, 'y'), "1", {}, {}, false});
  skills.push_back({"c", "short", "1", {}, {}, false});
  std::string const s = section(build_system_prompt({.skills = skills}), "### skills");
  EXPECT_NE(s.find("- a (v1): xxx"), std::string::npos);
  EXPECT_EQ(s.find("- b (v1)"), std::string::npos);
  EXPECT_EQ(s.find("- c (v1)"), std::string::npos) << "a later, shorter skill is not taken";
  EXPECT_NE(s.find("x\n... [2 skills omitted]\n\nCall `skill.view`"), std::string::npos);

  std::vector<SkillSummary> const plain{{"n", "d", "3", {}, {}, false}};
  EXPECT_NE(build_system_prompt({.skills = plain}).find("\n- n (v3): d\n\nCall"), std::string::npos);
}

TEST(SystemPromptTest, McpBudgetAndDescriptions) {
  std::string description;
  // Collapsed to single spaces this is 499 characters, well over the limit of 160, so every entry
  // is cut and ends in an ellipsis.
  for (int i = 0; i < 50; ++i) description += "word\nline ";
  McpCatalog catalog;
  for (int i = 0; i < 100; ++i)
    catalog.entries.push_back({fmt::format("mcp.s.tool{:03}", i), "s", "t", description, Json::object(), i % 2 == 0});
  std::string const tools = section(build_system_prompt({.mcp = &catalog}), "### tools");
  auto const first = tools.find("\n- mcp.s.tool000 \u2014 ");
  ASSERT_NE(first, std::string::npos);
  std::string const line = tools.substr(first + 1, tools.find('\n', first + 1) - first - 1);
  // The dash takes three bytes and the space one, hence the 4. What remains is the description and
  // its tag: 160 characters and the ellipsis, then 12 for " [read-only]".
  std::string const shown = line.substr(line.find("\u2014 ") + 4);
  EXPECT_TRUE(shown.ends_with("\u2026 [read-only]")) << shown;
  EXPECT_EQ(utils::count_code_points(shown), 161u + 12u);
  // Entries of ~190 bytes: the running sum stops below 12,000 bytes.
  std::size_t sum = 0, shown_entries = 0;
  // Adds up the lines as the budget does, without their newlines. Lines are 195 bytes with the tag
  // and 183 without, so 63 entries make 11,913 bytes; the next would reach 12,096, which leaves 37
  // omitted.
  for (std::size_t at = tools.find("\n- mcp."); at != std::string::npos; at = tools.find("\n- mcp.", at + 1)) {
    sum += tools.find('\n', at + 1) - at - 1;
    ++shown_entries;
  }
  EXPECT_LE(sum, 12'000u);
  // The lower bound shows that the list did not stop early: one more line of this length would
  // have passed the budget.
  EXPECT_GT(sum + line.size(), 12'000u);
  EXPECT_TRUE(tools.ends_with(fmt::format("\n... [{} mcp tools omitted]", 100 - shown_entries)));

  McpCatalog const empty;
  EXPECT_EQ(build_system_prompt({.mcp = &empty}).find("# mcp"), std::string::npos);
}

TEST(SystemPromptTest, DocumentsNote) {
  EXPECT_FALSE(documents_note(std::nullopt));
  // The blank name is neither listed nor counted, so three attached names are reported as two.
  runtime::AgentRagRequest rag{"thread-1", std::nullopt, {"a.pdf", " ", "b.txt"}};
  EXPECT_EQ(*documents_note(rag),
            "2 indexed document(s): a.pdf, b.txt. Search them with docs.retrieve (semantic query), enumerate them with "
            "docs.list, and read nearby passages with docs.chunks. Do not guess document contents \u2014 retrieve "
            "first.");
  rag.attached_file_names.clear();
  rag.project_collection = "proj";
  EXPECT_TRUE(documents_note(rag)->starts_with(
      "This conversation has indexed documents. Project-wide documents are also indexed (scope: \"project\"). Search"));
  rag.project_collection.reset();
  for (int i = 0; i < 300; ++i) rag.attached_file_names.push_back(fmt::format("file{:03}.pdf", i));
  std::string const many = *documents_note(rag);
  // Everything before the "more" figure is the count and the list. Taking off the fixed opening
  // leaves only the names and separators that the byte limit applies to.
  std::string const list = many.substr(0, many.find(" (+"));
  EXPECT_LE(list.size() - std::string_view("300 indexed document(s): ").size(), 2'000u);
  // Files 000 to 153 are 154 names, so 146 of the 300 remain. The full stop follows the bracket,
  // not the last name.
  EXPECT_NE(many.find(", file153.pdf (+146 more). Search"), std::string::npos) << many.substr(0, 80);
}

}  // namespace
}  // namespace qc::agent::prompt
