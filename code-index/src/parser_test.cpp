/*
 * Runs small sources through the extractor and compares the result, as rows of line, kind name and
 * symbol name, with lists written by hand. Because whole lists are compared in most tests, the
 * tables fix both which constructs count as definitions and the order they come in. Other tests
 * take the steps around extraction by themselves: choosing a language by extension, compiling
 * queries, dropping duplicates and turning names into enum values and back.
 */
#include "code-index/src/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace qc::code_index {
namespace {

struct Row {
  std::uint32_t line;
  std::string kind;
  std::string name;
  friend bool operator==(Row const&, Row const&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace;
// without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, Row const& r) { return out << r.line << ' ' << r.kind << ' ' << r.name; }

// A failed extraction is recorded as a test failure but does not stop the helper: it goes on with
// an empty list, so the caller still gets a value to compare.
std::vector<Row> rows_of(Language language, std::string_view text) {
  auto symbols = extract_file_symbols(language, text);
  EXPECT_TRUE(symbols.has_value());
  std::vector<Row> rows;
  for (Symbol const& s : symbols.value_or(std::vector<Symbol>{}))
    rows.push_back({s.line, std::string(symbol_kind_name(s.kind)), s.name});
  return rows;
}

TEST(LanguageForExtensionTest, TheExtensionIsComparedExactly) {
  struct Case {
    std::string_view path;
    std::optional<Language> language;
  };
  // Only the last dot of the final component counts: "a.b.js" is JavaScript, while the dot in
  // "folder.rs/README" belongs to the directory. ".rs" has its only dot in front and "trailing."
  // has nothing after it, so both give none. "odd.\xff" covers a byte that is not valid UTF-8.
  Case const cases[] = {
      {"src/main.rs", Language::Rust},    {"lib.ts", Language::TypeScript}, {"esm.mts", Language::TypeScript},
      {"cjs.cts", Language::TypeScript},  {"App.tsx", Language::Tsx},       {"a.b.js", Language::JavaScript},
      {"m.mjs", Language::JavaScript},    {"c.cjs", Language::JavaScript},  {"View.jsx", Language::JavaScript},
      {"tool.py", Language::Python},      {"stubs.pyi", Language::Python},  {"MAIN.RS", std::nullopt},
      {"script.pyw", std::nullopt},       {"Makefile", std::nullopt},       {".rs", std::nullopt},
      {"folder.rs/README", std::nullopt}, {"x.java", std::nullopt},         {"odd.\xff", std::nullopt},
      {"trailing.", std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(language_for_extension(std::filesystem::path(std::string(c.path))), c.language);
  }
}

TEST(DefinitionQueryTest, EveryBuiltInQueryCompilesAndABrokenOneNamesItsLanguage) {
  for (Language l : kLanguages) {
    SCOPED_TRACE(language_display_name(l));
    EXPECT_NE(definition_query(l), nullptr);
    EXPECT_TRUE(definition_query_text(l).ends_with(")\n"));
  }
  EXPECT_EQ(definition_query_text(Language::Tsx), definition_query_text(Language::TypeScript));
  try {
    (void)compile_definition_query(Language::Python, "(function_definition\n  nme: (identifier) @definition.function)");
    FAIL() << "a broken query compiled";
  } catch (std::logic_error const& e) {
    // The position counts lines and columns from one: "nme" stands on the second line after two
    // spaces, hence 2:3.
    EXPECT_STREQ(e.what(), "built-in python query is invalid: invalid field at 2:3");
  }
}

TEST(ExtractFileSymbolsTest, EachLanguageFindsItsDefinitionKinds) {
  struct Case {
    std::string_view name;
    Language language;
    std::string_view source;
    std::vector<Row> rows;
  };
  Case const cases[] = {
      {"typescript",
       Language::TypeScript,
       "const Arrow = () => {};\n"
       "const count = 5;\n"
       "let handler = function () {};\n"
       "var legacy = () => {};\n"
       "function plain() {}\n"
       "function* gen() {}\n"
       "class Widget { render() { const inner = 1; } }\n"
       "interface Shape {}\n"
       "type Id = string;\n"
       "enum Color { Red }\n"
       "abstract class Base { abstract run(): void; }\n",
       {{1, "function", "Arrow"},
        {2, "constant", "count"},
        {3, "function", "handler"},
        {5, "function", "plain"},
        {6, "function", "gen"},
        {7, "class", "Widget"},
        {7, "constant", "inner"},
        {7, "method", "render"},
        {8, "interface", "Shape"},
        {9, "type", "Id"},
        {10, "enum", "Color"},
        {11, "method", "run"}}},  // an abstract class is a node of its own, which no pattern names
      {"tsx",
       Language::Tsx,
       "export const App = () => <div className=\"x\">hi</div>;\n"
       "function Row(props: { id: number }) { return <li>{props.id}</li>; }\n",
       {{1, "function", "App"}, {2, "function", "Row"}}},
      {"javascript",
       Language::JavaScript,
       "class Widget {\n"
       "  render() {}\n"
       "}\n"
       "const Arrow = () => 1;\n"
       "let n = 1;\n"
       "var v = function () {};\n"
       "function* gen() {}\n",
       {{1, "class", "Widget"},
        {2, "method", "render"},
        {4, "function", "Arrow"},
        {5, "constant", "n"},
        {7, "function", "gen"}}},
      {"python",
       Language::Python,
       "@decorator\n"
       "def wrapped():\n"
       "    pass\n"
       "\n"
       "class Thing:\n"
       "    @property\n"
       "    def method(self):\n"
       "        def nested():\n"
       "            pass\n",
       {{2, "function", "wrapped"}, {5, "class", "Thing"}, {7, "function", "method"}, {8, "function", "nested"}}},
      {"rust",
       Language::Rust,
       "fn top() {}\n"
       "struct S;\n"
       "enum E { A }\n"
       "union U { a: u32 }\n"
       "trait T {}\n"
       "mod m {}\n"
       "type Alias = u8;\n"
       "const C: u8 = 1;\n"
       "static ST: u8 = 2;\n"
       "macro_rules! mac { () => {} }\n"
       "impl S { fn inner(&self) {} }\n",
       {{1, "function", "top"},
        {2, "struct", "S"},
        {3, "enum", "E"},
        {4, "struct", "U"},
        {5, "trait", "T"},
        {6, "module", "m"},
        {7, "type", "Alias"},
        {8, "constant", "C"},
        {9, "constant", "ST"},
        {10, "macro", "mac"},
        {11, "function", "inner"}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.language, c.source), c.rows);
  }
}

TEST(ExtractFileSymbolsTest, OneLineOrdersByNameAndKeepsEachNameOnce) {
  struct Case {
    std::string_view name;
    Language language;
    std::string_view source;
    std::vector<Row> rows;
  };
  // In bytes "B" is 0x42 and "a" is 0x61, so B comes first although a is declared first. Scope
  // plays no part in what counts as a duplicate. For "Same", Class has the value 0 and Function 6,
  // and the lower one stays.
  Case const cases[] = {
      {"upper-case B before lower-case a",
       Language::TypeScript,
       "const a = 1, B = 2;",
       {{1, "constant", "B"}, {1, "constant", "a"}}},
      {"two arrow functions of one name in different scopes",
       Language::JavaScript,
       "const x = () => 1; { const x = () => 2; }",
       {{1, "function", "x"}}},
      {"a class and a function of one name: the class wins",
       Language::JavaScript,
       "class Same {} function Same() {}",
       {{1, "class", "Same"}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.language, c.source), c.rows);
  }
}

TEST(ExtractFileSymbolsTest, BrokenAndEmptyFilesAreNoFailure) {
  // Empty text is a successful extraction without symbols; rows_of would report a failed one even
  // though the lists match.
  EXPECT_EQ(rows_of(Language::Rust, ""), std::vector<Row>{});
  EXPECT_EQ(rows_of(Language::Python, ""), std::vector<Row>{});
  // The recovering parser still finds what it can around the damage.
  std::vector<Row> const rows = rows_of(Language::TypeScript,
                                        "function before() {}\n"
                                        "const = ) => ;;\n"
                                        "function after() {}\n");
  // Looks for the two intact functions instead of comparing the whole list, so the test does not
  // depend on what the parser makes of the damaged line between them.
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{1, "function", "before"}), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{3, "function", "after"}), rows.end());
}

TEST(DedupeSymbolsTest, SortsThenKeepsTheLowestKindOfALineAndName) {
  std::vector<Symbol> symbols = {{"b", SymbolKind::Constant, 2},
                                 {"a", SymbolKind::Constant, 3},
                                 {"b", SymbolKind::Function, 2},
                                 {"a", SymbolKind::Class, 1},
                                 {"b", SymbolKind::Constant, 2}};
  dedupe_symbols(symbols);
  EXPECT_EQ(symbols, (std::vector<Symbol>{
                         {"a", SymbolKind::Class, 1}, {"b", SymbolKind::Function, 2}, {"a", SymbolKind::Constant, 3}}));
}

TEST(ExtractFileSymbolsTest, ManyThreadsShareTheCompiledQueries) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  // With i modulo 5, Rust, TypeScript and TSX get two threads each, JavaScript and Python one.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Language const l = kLanguages[static_cast<std::size_t>(i) % std::size(kLanguages)];
      std::string_view const source = l == Language::Rust     ? "fn f() {}"
                                      : l == Language::Python ? "def f(): pass"
                                                              : "function f() {}";
      auto symbols = extract_file_symbols(l, source);
      // Threads only count their successes in the atomic; the total is checked on the main thread
      // after every join, when it is final.
      if (symbols && symbols->size() == 1 && (*symbols)[0].name == "f") right.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
}

TEST(SymbolKindTest, NamesRoundTripInTheirOrder) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kSymbolKindCount; ++i) {
    auto const kind = static_cast<SymbolKind>(i);
    names.push_back(symbol_kind_name(kind));
    EXPECT_EQ(parse_symbol_kind(symbol_kind_name(kind)), kind);
  }
  // The names were gathered by casting 0 to 10, so this list pins each kind's number as well as
  // its text; reordering the enum fails here.
  EXPECT_EQ(names, (std::vector<std::string_view>{"class", "struct", "enum", "trait", "interface", "method", "function",
                                                  "macro", "type", "module", "constant"}));
  EXPECT_EQ(parse_symbol_kind("Function"), std::nullopt);
  for (Language l : kLanguages) EXPECT_EQ(parse_language_name(language_serialized_name(l)), l);
}

}  // namespace
}  // namespace qc::code_index
