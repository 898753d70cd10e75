/*
 * Runs the tools through run_code_tool and refresh_code_index against real files in temporary
 * folders, without going through tool registration. The fixture lays out an empty workspace root
 * and a separate place for the index; the tests write sources there and compare the text of the
 * answers, so a change in wording, order or line numbers shows up as a failure. Some tests refresh
 * one root repeatedly, and there the order of writes and refreshes matters, because a refresh
 * starts from the index the previous one stored.
 */
#include "core/agent/tools/code/code_tools.h"

#include "utils/digest.h"
#include "utils/file.h"
#include "utils/log_test_support.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <thread>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;
using code_index::parse_index;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, including ones that are not valid text, and the temporary stream is closed at the end of
// the statement, so the next line sees the whole file.
void write(fs::path const& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CodeToolsTest : public ::testing::Test {
 protected:
  CodeToolsTest() {
    (void)log::testing::LogCapture::get();
    // A subfolder, so that tests can put `other` and `outside` beside the root, outside it but
    // still in the temporary folder.
    m_root = m_work.path() / "ws";
    fs::create_directories(m_root);
    m_context.working_folder = m_root;
    m_context.code_index_folder = m_data.path() / "agent-code-index";
    m_context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{m_root, true}});
  }
  ToolOutcome call(std::string const& tool, Json args) { return run_code_tool({tool, std::move(args)}, m_context); }
  std::string summary(std::string const& tool, Json args) { return call(tool, std::move(args)).summary; }
  fs::path index_file(fs::path const& root) {
    return m_context.code_index_folder / code_index::index_file_name(code_index::root_text(root));
  }
  CodeIndexRefresh refresh(fs::path const& root) { return refresh_code_index(m_context.code_index_folder, root); }
  // Replaces the root given by the constructor; the order given is the order in which find lists
  // its matches.
  void set_roots(std::vector<fs::path> const& roots) {
    std::vector<ConnectedRoot> list;
    for (auto const& r : roots) list.push_back({r, true});
    m_context.connected_roots = std::make_shared<ConnectedRoots>(list);
  }

  utils::TempDir m_work;
  utils::TempDir m_data;
  fs::path m_root;
  ToolContext m_context;
};

TEST_F(CodeToolsTest, SymbolsListsAFilesDefinitionsOrSaysWhyNot) {
  // The arrow function bound to a const is expected as a function, not as a constant.
  write(m_root / "lib.mts", "export const run = () => 1;\nexport class Box {}\n");
  write(m_root / "types.pyi", "def stub() -> int: ...\n");
  write(m_root / "empty.rs", "");
  write(m_root / "Main.java", "class Main {}\n");
  // The byte 0xff does not occur in valid UTF-8, so reading works and the encoding check is what
  // fails.
  write(m_root / "bad.py", "x = '\xff'\n");
  std::string const root = m_root.string();
  struct Case {
    std::string_view name;
    Json args;
    ToolOutcomeStatus status;
    std::string summary;
  };
  Case const cases[] = {
      {".mts, relative to the working folder",
       {{"path", "lib.mts"}},
       ToolOutcomeStatus::Ok,
       "2 definitions in " + root + "/lib.mts (line\tkind\tname):\n1\tfunction\trun\n2\tclass\tBox"},
      {".pyi, one definition",
       {{"path", root + "/types.pyi"}},
       ToolOutcomeStatus::Ok,
       "1 definitions in " + root + "/types.pyi (line\tkind\tname):\n1\tfunction\tstub"},
      {"an empty Rust file",
       {{"path", "empty.rs"}},
       ToolOutcomeStatus::Ok,
       "No top-level definitions found in " + root + "/empty.rs"},
      {".java has no parser",
       {{"path", "Main.java"}},
       ToolOutcomeStatus::Error,
       "No parser for " + root + "/Main.java; supported extensions are .rs, .ts, .tsx, .js, .jsx, .py"},
      {"not UTF-8",
       {{"path", "bad.py"}},
       ToolOutcomeStatus::Error,
       "Could not read " + root + "/bad.py: stream did not contain valid UTF-8"},
      {"missing",
       {{"path", "gone.rs"}},
       ToolOutcomeStatus::Error,
       "Could not read " + root + "/gone.rs: No such file or directory (os error 2)"},
      {"no path", Json::object(), ToolOutcomeStatus::Error, "Missing non-empty string argument `path`"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome const out = call("os.code.symbols", c.args);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.summary, c.summary);
    EXPECT_FALSE(out.details);
  }
}

TEST_F(CodeToolsTest, FindMatchesExactlyPerRootAndFallsBackToPartialMatches) {
  fs::path const other = m_work.path() / "other";
  // `parseThing` must stay out of the answer for `parse`: this root has exact matches, so it gets
  // no partial pass.
  write(m_root / "src/parse.ts", "export function parse() {}\nexport function parseThing() {}\n");
  write(m_root / "src/extra.py", "def parse():\n    pass\n");
  write(other / "lib.rs", "struct Parser;\nfn parse_all() {}\n");
  set_roots({m_root, other});
  std::string const a = m_root.string();
  std::string const b = other.string();
  struct Case {
    std::string_view name;
    Json args;
    std::string summary;
  };
  // In the first case `ws` gives two exact matches and `other`, having none, gives `Parser` and
  // `parse_all` from its partial pass: four in all. The note stays away because one root matched
  // exactly. In the ` Struct ` case the functions named `parse` are filtered out, so both roots
  // fall back and only `Parser` is left.
  Case const cases[] = {
      {"exact in one root, partial in the other: no note",
       {{"name", "parse"}},
       "4 definition(s) of `parse`:\n" + a + "/src/extra.py:1\tfunction\tparse\n" + a +
           "/src/parse.ts:1\tfunction\tparse\n" + b + "/lib.rs:1\tstruct\tParser\n" + b +
           "/lib.rs:2\tfunction\tparse_all"},
      {"only partial matches",
       {{"name", "PARSER"}},
       "1 definition(s) of `PARSER` \u2014 no exact match, showing case-insensitive partial matches:\n" + b +
           "/lib.rs:1\tstruct\tParser"},
      {"limit 1 per root",
       {{"name", "parse"}, {"limit", 1}},
       "2 definition(s) of `parse`:\n" + a + "/src/extra.py:1\tfunction\tparse\n" + b + "/lib.rs:1\tstruct\tParser"},
      {"a kind padded and capitalised",
       {{"name", "parse"}, {"kind", " Struct "}},
       "1 definition(s) of `parse` \u2014 no exact match, showing case-insensitive partial matches:\n" + b +
           "/lib.rs:1\tstruct\tParser"},
      {"a kind that is no string means any",
       {{"name", "Parser"}, {"kind", 5}},
       "1 definition(s) of `Parser`:\n" + b + "/lib.rs:1\tstruct\tParser"},
      {"an empty kind",
       {{"name", "parse"}, {"kind", ""}},
       "Unsupported kind ``; use class, struct, enum, trait, interface, method, function, macro, type, module, or "
       "constant"},
      {"an unknown kind as sent",
       {{"name", "parse"}, {"kind", " fn "}},
       "Unsupported kind ` fn `; use class, struct, enum, trait, interface, method, function, macro, type, module, "
       "or constant"},
      {"nothing", {{"name", "zzz"}}, "No definition of `zzz` in the connected workspace roots."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary("os.code.find", c.args), c.summary);
  }
  set_roots({});
  EXPECT_EQ(summary("os.code.find", {{"name", "parse"}}), "No definition of `parse` in the connected workspace roots.");
}

TEST_F(CodeToolsTest, TheIndexFileIsReusedAndKeptCurrent) {
  write(m_root / "a.py", "def one():\n    pass\n");
  write(m_root / "b.py", "def two():\n    pass\n");
  CodeIndexRefresh const first = refresh(m_root);
  EXPECT_EQ(first.files.size(), 2u);
  auto stored = parse_index(*utils::read_file(index_file(m_root)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->root, m_root.string());
  EXPECT_EQ(stored->files, first.files);
  EXPECT_FALSE(fs::exists(index_file(m_root).string() + ".tmp"));
  EXPECT_EQ(index_file(m_root).filename().string(), utils::sha256_hex(m_root.string()) + ".json");

  // A file that became invalid UTF-8 keeps its old entry; one over 1 MiB goes; a removed one goes.
  write(m_root / "a.py", "def one():\n    return '\xff'\n");
  // 11 + 1048576 + 1 = 1048588 bytes, over the limit of 1048576. Both rewritten files also change
  // size, so they count as changed even when the rewrite falls in the same second as the first
  // write.
  write(m_root / "b.py", "def two():\n" + std::string(1048576, '#') + "\n");
  write(m_root / "c.py", "def three():\n    pass\n");
  CodeIndexRefresh const second = refresh(m_root);
  ASSERT_EQ(second.files.size(), 2u);
  EXPECT_EQ(second.files.at("a.py").symbols[0].name, "one");
  EXPECT_EQ(second.files.at("c.py").symbols[0].name, "three");
  fs::remove(m_root / "c.py");
  EXPECT_EQ(refresh(m_root).files.size(), 1u);
  // Not refreshed before the loop, so the name `again` can only come from a fresh parse.
  write(m_root / "a.py", "def again():\n    pass\n");

  // A hand-edited file of another version, or of another root, is replaced by a full index.
  for (
      std::string const& edit :
      {std::string(R"({"version":2,"root":")") + m_root.string() + R"(","files":{}})",
       std::string(
           R"({"version":1,"root":"/elsewhere","files":{"zz.py":{"mtime_secs":1,"size":1,"language":"python","symbols":[]}}})"),
       std::string("{\"version\":1,")}) {
    SCOPED_TRACE(edit);
    // Each edit replaces the stored index with one that must not be used: another version, another
    // root, and JSON that breaks off.
    ASSERT_TRUE(utils::write_in_place(index_file(m_root), edit));
    CodeIndexRefresh const again = refresh(m_root);
    EXPECT_EQ(again.files.size(), 1u);
    EXPECT_EQ(again.files.at("a.py").symbols.at(0).name, "again");
    EXPECT_TRUE(parse_index(*utils::read_file(index_file(m_root))));
  }
}

TEST_F(CodeToolsTest, TheWalkHonoursIgnoreFilesHiddenNamesAndLinks) {
  write(m_root / "kept.py", "def kept(): pass\n");
  write(m_root / ".hidden.py", "def hidden(): pass\n");
  write(m_root / ".ignore", "ignored_always.py\n");
  write(m_root / "ignored_always.py", "def a(): pass\n");
  write(m_root / ".gitignore", "ignored_by_git.py\n");
  write(m_root / "ignored_by_git.py", "def g(): pass\n");
  // Lies beside the root and is reachable from it only through the two links below, so
  // `link/linked.py` or `file_link.py` among the keys would mean a link was followed.
  write(m_work.path() / "outside" / "linked.py", "def linked(): pass\n");
  fs::create_directory_symlink(m_work.path() / "outside", m_root / "link");
  fs::create_symlink(m_work.path() / "outside" / "linked.py", m_root / "file_link.py");
  // Refreshes on each call, so it shows the effect of what changed on disk since the last one.
  auto keys = [&] {
    std::vector<std::string> out;
    for (auto const& [key, entry] : refresh(m_root).files) out.push_back(key);
    return out;
  };
  // Outside a git work tree a .gitignore means nothing.
  EXPECT_EQ(keys(), (std::vector<std::string>{"ignored_by_git.py", "kept.py"}));
  // Turns the root into a work tree, after which the `.gitignore` counts. The next refresh must
  // also drop `ignored_by_git.py`, which the stored index still holds. Needs `git` to be found by
  // name.
  auto init = utils::run_capture({"git", "init", "-q", m_root.string()});
  ASSERT_TRUE(init && init->status.code == 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"kept.py"}));
  // A root that is a file is indexed under the empty key.
  CodeIndexRefresh const single = refresh(m_root / "kept.py");
  ASSERT_EQ(single.files.size(), 1u);
  EXPECT_TRUE(single.files.contains(""));
}

TEST_F(CodeToolsTest, TheFileCapTruncatesAndFindSaysSo) {
  // Folders `m000` to `m020` hold up to 1000 files each; number 20000 stands alone in `m020`. With
  // `A.py` there are 20002 files, two more than are kept. The files are empty, so `early` is the
  // only definition.
  for (int i = 0; i < 20001; ++i) write(m_root / fmt::format("m{:03}", i / 1000) / fmt::format("f{:05}.py", i), "");
  write(m_root / "A.py", "def early(): pass\n");  // "A" sorts before "m"
  CodeIndexRefresh const index = refresh(m_root);
  EXPECT_TRUE(index.truncated);
  EXPECT_EQ(index.files.size(), 20000u);
  EXPECT_TRUE(index.files.contains("A.py"));
  EXPECT_FALSE(index.files.contains("m020/f20000.py"));
  EXPECT_EQ(summary("os.code.find", {{"name", "early"}}),
            "1 definition(s) of `early` (index truncated: results may be incomplete):\n" + m_root.string() +
                "/A.py:1\tfunction\tearly");
  EXPECT_EQ(summary("os.code.find", {{"name", "absent"}}),
            "No definition of `absent` in the connected workspace roots. The index hit its size limit, so this is "
            "not proof the symbol is absent.");
}

TEST_F(CodeToolsTest, AnIndexThatCannotBeStoredIsLoggedAndStillAnswers) {
  write(m_root / "a.rs", "fn here() {}\n");
  // The folder must exist before its mode can be changed; without write permission the temporary
  // file cannot be created in it.
  fs::create_directories(m_context.code_index_folder);
  ::chmod(m_context.code_index_folder.c_str(), 0500);
  // As root the mode bits do not stop a write; a file where the folder should be does.
  if (::access(m_context.code_index_folder.c_str(), W_OK) == 0) {
    ::chmod(m_context.code_index_folder.c_str(), 0700);
    fs::remove(m_context.code_index_folder);
    write(m_context.code_index_folder, "not a folder");
  }
  auto& logs = log::testing::LogCapture::get();
  logs.clear();
  EXPECT_EQ(summary("os.code.find", {{"name", "here"}}),
            "1 definition(s) of `here`:\n" + m_root.string() + "/a.rs:1\tfunction\there");
  // One find of one root refreshes once, so one warning. The text stops before the error, which
  // differs between the two ways of failing.
  EXPECT_EQ(logs.count("[code-index] could not cache " + m_root.string() + ": "), 1u);
}

TEST_F(CodeToolsTest, ConcurrentFindsOfOneRootLeaveOneWholeFile) {
  for (int i = 0; i < 200; ++i)
    write(m_root / fmt::format("f{}.ts", i), fmt::format("export function f{}() {{}}\n", i));
  std::vector<std::thread> finds;
  for (int i = 0; i < 6; ++i)
    finds.emplace_back([&, i] {
      ToolContext context = m_context;
      (void)run_code_tool({"os.code.find", {{"name", fmt::format("f{}", i)}}}, context);
    });
  for (auto& t : finds) t.join();
  // Overlapping writes could leave JSON that does not parse or an entry count other than 200.
  auto stored = parse_index(*utils::read_file(index_file(m_root)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->files.size(), 200u);
}

TEST_F(CodeToolsTest, RefsFindsIdentifiersOutsideCommentsAndStrings) {
  // Of the five lines only the third and fourth count: the identifier inside `${}` is code, and
  // the three uses on the fourth line make one occurrence.
  write(m_root / "a.ts",
        "// target in a comment\n"
        "const s = \"target in a string\";\n"
        "const t = `${target} in a template`;\n"
        "target(target, target);\n"
        "/* target */ let other = 1;\n");
  write(m_root / "b.py", "# target\nx = 'target'\n");
  write(m_root / "c.rs", "/// target\nfn f() { let s = \"target\"; }\n");
  write(m_root / "notes.txt", "target\n");
  // Three files, because `notes.txt` has no parser; `b.py` and `c.rs` are counted although they
  // only hold the name in comments and strings.
  EXPECT_EQ(summary("os.code.refs", {{"name", "target"}}),
            "2 occurrence(s) of `target` across 3 file(s). These are identifier matches, not resolved references: "
            "same-named symbols from other modules are included.\n"
            "a.ts:3\tconst t = `${target} in a template`;\n"
            "a.ts:4\ttarget(target, target);");
  EXPECT_EQ(summary("os.code.refs", {{"name", "target"}, {"path", "b.py"}}),
            "No identifier occurrences of `target` in 1 scanned file(s).");
  EXPECT_EQ(summary("os.code.refs", {{"name", "target"}, {"path", (m_root / "a.ts").string()}, {"limit", 1}}),
            "1 occurrence(s) of `target` across 1 file(s) \u2014 stopped at the 1 result limit. These are identifier "
            "matches, not resolved references: same-named symbols from other modules are included.\n"
            "a.ts:3\tconst t = `${target} in a template`;");
}

TEST_F(CodeToolsTest, RefsStopsAtItsLimitAndCutsLongLines) {
  write(m_root / "a.py", "hit = 1\nhit = 2\n");
  write(m_root / "b.py", "hit = 3\n");
  // The walk yields a.py first; the limit stops the scan before b.py is read.
  EXPECT_EQ(summary("os.code.refs", {{"name", "hit"}, {"limit", 1}}),
            "1 occurrence(s) of `hit` across 1 file(s) \u2014 stopped at the 1 result limit. These are identifier "
            "matches, not resolved references: same-named symbols from other modules are included.\n"
            "a.py:1\thit = 1");
  // `hit = '` is 7 characters, so 7 + 392 + 1 = 400, the longest line shown whole; `longer` has
  // 401.
  std::string const exact = "hit = '" + std::string(392, 'x') + "'";  // 400 characters
  std::string const longer = "hit = '" + std::string(393, 'x') + "'";
  // The four spaces around `exact` would take it past the limit if they were counted, so trimming
  // has to come first.
  write(m_root / "sub" / "long.py", "  " + exact + "  \n" + longer + "\r\n");
  std::string const answer = summary("os.code.refs", {{"name", "hit"}, {"path", "sub"}});
  EXPECT_NE(answer.find("\nlong.py:1\t" + exact + "\n"), std::string::npos) << answer;
  // The 401st character, the closing quote, gives way to the ellipsis.
  EXPECT_NE(answer.find("\nlong.py:2\t" + longer.substr(0, 400) + "\u2026"), std::string::npos) << answer;
}

}  // namespace
}  // namespace qc::agent::tools
