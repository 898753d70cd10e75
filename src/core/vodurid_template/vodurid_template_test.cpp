/*
 * Checks the repair of a chat template at two levels: the text rewrite, which gives no value when
 * nothing needs changing, and the function that applies it to the template file of a model id
 * below a data folder. The file tests share a fixture that makes a new temporary folder for each
 * test, writes templates with put, then reads the bytes back and counts the folder's entries. A
 * repaired text begins with the marker line, and a text that begins with it is left alone, so a
 * second repair changes nothing.
 */
#include "core/vodurid_template/vodurid_template.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qc::vodurid_template {
namespace {

namespace fs = std::filesystem;

TEST(VoduridTemplateTest, MarkerLineIsOneHundredBytes) { EXPECT_EQ(kMarkerLine.size(), 100u); }

TEST(VoduridTemplateTest, Rewrites) {
  std::string const m(kMarkerLine);
  struct Case {
    std::string name, in;
    std::optional<std::string> out;
  };
  // The rows fix how the two rewrites depend on each other. An access such as tool['function']
  // gets a fallback to the name itself, and only a text with such an access also has its
  // raise_exception call replaced; on its own that call stays and no value is returned.
  for (Case const& c : std::vector<Case>{
           {"access inside a longer expression", "{{ tool['function']['name'] }}",
            m + "{{ (tool['function'] if tool['function'] else tool)['name'] }}"},
           {"every name", "{% set f = message['function'] %}{{ x_1['function'] }}",
            m + "{% set f = (message['function'] if message['function'] else message) %}"
                "{{ (x_1['function'] if x_1['function'] else x_1) }}"},
           {"double quotes are not rewritten", "{{ tool[\"function\"] }}", std::nullopt},
           {"no access: nothing to do", "{{ messages }}", std::nullopt},
           {"B without A is not changed",
            "{{- raise_exception(\"chat_template: tool_calls[].function.arguments must be a JSON object\") -}}",
            std::nullopt},
           {"B with dashes and more words",
            "{{ call['function'] }}{{- raise_exception(\"chat_template: tool_calls[].function.arguments must be a JSON "
            "object, got x\") -}}",
            m + "{{ (call['function'] if call['function'] else call) }}{{- function['arguments'] | trim -}}"},
           {"B without dashes",
            "{{ call['function'] }}{{ raise_exception(\"chat_template: tool_calls[].function.arguments must be a JSON "
            "object\") }}",
            m + "{{ (call['function'] if call['function'] else call) }}{{- function['arguments'] | trim -}}"},
           {"B with another message stays", "{{ c['function'] }}{{ raise_exception(\"something else\") }}",
            m + "{{ (c['function'] if c['function'] else c) }}{{ raise_exception(\"something else\") }}"},
           {"already marked", m + "{{ tool['function'] }}", std::nullopt},
           {"marker elsewhere is repaired again", "x\n" + m + "{{ t['function'] }}",
            m + "x\n" + m + "{{ (t['function'] if t['function'] else t) }}"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repaired_template(c.in), c.out);
  }
}

TEST(VoduridTemplateTest, ModelIds) {
  // The bytes C3 A9 are one non-ASCII character in UTF-8. C: passes here although the Windows rule
  // below refuses it.
  for (std::string_view ok :
       std::initializer_list<std::string_view>{"qwen3-8b", "a.b", "x_y", "C:", std::string_view("\xC3\xA9")})
    EXPECT_TRUE(is_single_path_component(ok)) << ok;
  // The explicit length 3 keeps the zero byte inside the view; built from the literal alone it
  // would end after the a.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/abs", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  EXPECT_TRUE(is_single_path_component(std::string(128, 'x')));
  EXPECT_FALSE(is_single_path_component(std::string(129, 'x')));
  EXPECT_FALSE(is_windows_single_path_component("a\\b"));
  EXPECT_FALSE(is_windows_single_path_component("C:"));
  EXPECT_TRUE(is_windows_single_path_component("model"));
  EXPECT_EQ(kWindowsMoveFlags, 9u);
}

struct Folder : ::testing::Test {
  fs::path data;
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "qc-vodurid-XXXXXX").string();
    data = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(data); }
  fs::path put(std::string const& id, std::string const& text) {
    fs::path const p = template_path(data, id);
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the test goes on.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t entries(fs::path const& folder) {
    // The empty braces become the end iterator. Subfolders are not entered, so a template alone
    // counts 1 and a temporary file left beside it would make 2.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
  }
};

TEST_F(Folder, RepairsOnceThenAnswersFalse) {
  fs::path const p = put("m1", "{{ tool['function']['name'] }}");
  EXPECT_EQ(repair_chat_template(data, "m1"), true);
  EXPECT_EQ(read(p), std::string(kMarkerLine) + "{{ (tool['function'] if tool['function'] else tool)['name'] }}");
  EXPECT_EQ(repair_chat_template(data, "m1"), false);
  EXPECT_EQ(entries(p.parent_path()), 1u);  // no temporary file left
  EXPECT_EQ(repair_chat_template(data, "missing"), false);
}

TEST_F(Folder, Errors) {
  for (std::string_view id : {"..", "a/b", "", "."})
    EXPECT_EQ(repair_chat_template(data, id).error(), "Invalid Vodurid Local model id") << id;
  EXPECT_FALSE(fs::exists(data / "vodurid-local"));
  // E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the file cannot be decoded.
  put("latin", "{{ t['function'] }}\xE9");
  EXPECT_EQ(repair_chat_template(data, "latin").error(),
            "Could not read the chat template: stream did not contain valid UTF-8");
  // A folder in the template's place makes the read fail. The rest of the message is the system's,
  // so only its beginning is compared.
  fs::create_directories(template_path(data, "dir"));
  EXPECT_TRUE(repair_chat_template(data, "dir").error().starts_with("Could not read the chat template: "));
}

TEST_F(Folder, FailedMoveLeavesTemplateAndRemovesTemporaryFile) {
  std::string const original = "{{ tool['function'] }}";
  fs::path const p = put("m2", original);
  RepairOptions options;
  // Only the move is replaced, so the repair does its reading and rewriting as usual before it
  // fails.
  options.move = [](fs::path const&, fs::path const&) -> tl::expected<void, utils::OsError> {
    return tl::make_unexpected(utils::os_error(EIO));
  };
  auto const r = repair_chat_template(data, "m2", options);
  EXPECT_EQ(r.error(), "Could not update the chat template: " + utils::os_error(EIO).message);
  EXPECT_EQ(read(p), original);
  EXPECT_EQ(entries(p.parent_path()), 1u);
}

TEST_F(Folder, MoveFileReplaceReplacesInOneStep) {
  fs::path const a = data / "a", b = data / "b";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  ASSERT_TRUE(move_file_replace(a, b));
  EXPECT_EQ(read(b), "new");
  EXPECT_FALSE(fs::exists(a));
  auto const missing = move_file_replace(data / "nope", b);
  EXPECT_EQ(missing.error().code, ENOENT);
  // A move that fails for lack of a source leaves the target's content alone.
  EXPECT_EQ(read(b), "new");
}

}  // namespace
}  // namespace qc::vodurid_template
