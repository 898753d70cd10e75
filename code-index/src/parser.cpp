/*
 * Finds definitions in source text by running a tree-sitter query over its syntax tree and turning
 * each captured name into a symbol with a kind and a line. extract_file_symbols drives this: it
 * fetches the compiled query, parses the text, collects the captures and removes duplicates.
 * Compiled queries sit in one global table with a cell per language, filled at first use and then
 * shared, while parser, tree and cursor belong to a single call. The name tables are indexed by
 * enum value, so their order has to follow the enums.
 */
#include "code-index/src/parser.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace qc::code_index {

namespace {

// The part after "definition." must be a name in kKindNames, or the capture is skipped without an
// error. A function inside an impl block is a function_item as well, so it is recorded as a
// function; no Rust pattern yields a method.
constexpr std::string_view kRustQuery = R"(; Definitions this codebase's agent is asked to locate. Capture names encode
; the symbol kind; the captured node is always the identifier itself, so the
; symbol's name and position come straight from the capture.
(function_item name: (identifier) @definition.function)
(struct_item name: (type_identifier) @definition.struct)
(enum_item name: (type_identifier) @definition.enum)
(union_item name: (type_identifier) @definition.struct)
(trait_item name: (type_identifier) @definition.trait)
(mod_item name: (identifier) @definition.module)
(type_item name: (type_identifier) @definition.type)
(const_item name: (identifier) @definition.constant)
(static_item name: (identifier) @definition.constant)
(macro_definition name: (identifier) @definition.macro)
)";

// Serves both TypeScript and Tsx. lexical_declaration covers const and let, so a let variable is
// recorded as a constant too, while var is a different node and is not matched.
constexpr std::string_view kTypeScriptQuery = R"((function_declaration name: (identifier) @definition.function)
(generator_function_declaration name: (identifier) @definition.function)
(class_declaration name: (type_identifier) @definition.class)
(interface_declaration name: (type_identifier) @definition.interface)
(type_alias_declaration name: (type_identifier) @definition.type)
(enum_declaration name: (identifier) @definition.enum)
(method_definition name: (property_identifier) @definition.method)
(abstract_method_signature name: (property_identifier) @definition.method)

; `const Foo = () => {}` is how nearly every component and hook in this
; codebase is declared, so treating it as a plain constant would hide most of
; the symbols worth finding. The broader `constant` pattern below matches the
; same node; `dedupe_symbols` keeps the more specific kind.
(lexical_declaration
  (variable_declarator
    name: (identifier) @definition.function
    value: [(arrow_function) (function_expression)]))
(lexical_declaration (variable_declarator name: (identifier) @definition.constant))
)";

// Needs its own text: the JavaScript grammar names a class by an identifier and lacks the type
// nodes, so the TypeScript query would not compile against it.
constexpr std::string_view kJavaScriptQuery = R"((function_declaration name: (identifier) @definition.function)
(generator_function_declaration name: (identifier) @definition.function)
(class_declaration name: (identifier) @definition.class)
(method_definition name: (property_identifier) @definition.method)

; See the note in typescript.scm: arrow-function constants are the common form.
(lexical_declaration
  (variable_declarator
    name: (identifier) @definition.function
    value: [(arrow_function) (function_expression)]))
(lexical_declaration (variable_declarator name: (identifier) @definition.constant))
)";

// A decorated function matches the first and the third pattern; both captures have the same line,
// name and kind, and dedupe_symbols leaves one. The line is that of the name, not of the
// decorator. Functions in a class are recorded as functions.
constexpr std::string_view kPythonQuery = R"((function_definition name: (identifier) @definition.function)
(class_definition name: (identifier) @definition.class)
(decorated_definition (function_definition name: (identifier) @definition.function))
)";

// The position is the value of the SymbolKind, and it also ranks the kinds: when two share a line
// and a name, dedupe_symbols keeps the one listed earlier. Reordering therefore changes results as
// well as names.
constexpr std::array<std::string_view, kSymbolKindCount> kKindNames = {
    "class", "struct", "enum", "trait", "interface", "method", "function", "macro", "type", "module", "constant"};

constexpr std::string_view kCapturePrefix = "definition.";

std::size_t index_of(Language language) { return static_cast<std::size_t>(language); }

// The flag guards the write of query; after that the pointer is only read. A once_flag cannot be
// copied or moved, so the cells live in a fixed array.
struct QueryCell {
  std::once_flag once;
  QueryPtr query;
};
std::array<QueryCell, std::size(kLanguages)> g_queries;

// None and values outside the enum fall through to the general text at the end.
std::string_view query_error_name(TSQueryError error) {
  switch (error) {
    case TSQueryErrorSyntax:
      return "syntax error";
    case TSQueryErrorNodeType:
      return "invalid node type";
    case TSQueryErrorField:
      return "invalid field";
    case TSQueryErrorCapture:
      return "invalid capture";
    case TSQueryErrorStructure:
      return "impossible pattern";
    case TSQueryErrorLanguage:
      return "incompatible language";
    case TSQueryErrorNone:
      break;
  }
  return "error";
}

}  // namespace

// These names are stored in the index file. Changing one makes parse_index reject existing files
// that contain it, since parse_language_name would no longer know it.
std::string_view language_serialized_name(Language language) {
  static constexpr std::array<std::string_view, 5> names = {"rust", "type_script", "tsx", "java_script", "python"};
  return names[index_of(language)];
}

std::optional<Language> parse_language_name(std::string_view name) {
  for (Language l : kLanguages)
    if (language_serialized_name(l) == name) return l;
  return std::nullopt;
}

std::string_view language_display_name(Language language) {
  static constexpr std::array<std::string_view, 5> names = {"rust", "typescript", "tsx", "javascript", "python"};
  return names[index_of(language)];
}

std::string_view symbol_kind_name(SymbolKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Serves two sources: the kinds stored in an index file and the capture names of the queries. The
// match is exact, including case.
std::optional<SymbolKind> parse_symbol_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<SymbolKind>(i);
  return std::nullopt;
}

std::optional<Language> language_for_extension(std::filesystem::path const& path) {
  std::string const name = path.filename().string();
  std::size_t const dot = name.rfind('.');
  // A name that merely starts with its only dot, such as ".py", has no extension. The last dot
  // counts, so "x.d.ts" is TypeScript; "a." leaves an empty extension that matches nothing.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view const ext = std::string_view(name).substr(dot + 1);
  if (!utils::is_valid_utf8(ext)) return std::nullopt;
  if (ext == "rs") return Language::Rust;
  if (ext == "ts" || ext == "mts" || ext == "cts") return Language::TypeScript;
  if (ext == "tsx") return Language::Tsx;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx") return Language::JavaScript;
  if (ext == "py" || ext == "pyi") return Language::Python;
  return std::nullopt;
}

TSLanguage const* language_grammar(Language language) {
  switch (language) {
    case Language::Rust:
      return tree_sitter_rust();
    case Language::TypeScript:
      return tree_sitter_typescript();
    case Language::Tsx:
      return tree_sitter_tsx();
    case Language::JavaScript:
      return tree_sitter_javascript();
    case Language::Python:
      return tree_sitter_python();
  }
  return nullptr;
}

// TypeScript and Tsx share a text but not a grammar, and a compiled query belongs to one grammar,
// so each language compiles its own copy.
std::string_view definition_query_text(Language language) {
  switch (language) {
    case Language::Rust:
      return kRustQuery;
    case Language::TypeScript:
    case Language::Tsx:
      return kTypeScriptQuery;
    case Language::JavaScript:
      return kJavaScriptQuery;
    case Language::Python:
      return kPythonQuery;
  }
  return {};
}

// Returns a usable query or throws; the result is never null. A failure means that the text and
// the grammar do not fit together, hence the logic_error.
QueryPtr compile_definition_query(Language language, std::string_view text) {
  std::uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  QueryPtr query(
      ts_query_new(language_grammar(language), text.data(), static_cast<std::uint32_t>(text.size()), &offset, &error));
  if (!query) {
    // The row and column of the offending byte, both from 1.
    std::string_view const before = text.substr(0, std::min<std::size_t>(offset, text.size()));
    std::size_t const row = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::size_t const line_start = before.rfind('\n');
    // Counts bytes from the start of the line. For "(a)\n(bc)" with offset 6, `before` has 6 bytes
    // and its newline is at 3, so the column is 6 - 4 + 1 = 3 in row 2.
    std::size_t const column = before.size() - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    throw std::logic_error(fmt::format("built-in {} query is invalid: {} at {}:{}", language_display_name(language),
                                       query_error_name(error), row, column));
  }
  return query;
}

// The table keeps ownership, so callers must not delete the result. Threads that arrive together
// wait for a single compile.
TSQuery const* definition_query(Language language) {
  QueryCell& cell = g_queries[index_of(language)];
  // A compile that throws leaves the cell unset, so every later use fails the same way.
  std::call_once(cell.once, [&] { cell.query = compile_definition_query(language, definition_query_text(language)); });
  return cell.query.get();
}

std::optional<TreePtr> parse_source(Language language, std::string_view text) {
  // tree-sitter counts bytes in 32 bits; the cast below would cut a longer length short.
  if (text.size() > UINT32_MAX) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), language_grammar(language))) return std::nullopt;
  // The null argument means that there is no earlier tree to build on. Broken source still yields
  // a tree, with error nodes in it, so the definitions around a syntax error can still be found.
  TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  if (!tree) return std::nullopt;
  return tree;
}

void dedupe_symbols(std::vector<Symbol>& symbols) {
  // kind comes last in the order, so among equal lines and names the lowest kind stands first.
  // `const App = () => {}` gives App as function (6) and as constant (10), and the function leads.
  std::sort(symbols.begin(), symbols.end(), [](Symbol const& a, Symbol const& b) {
    return std::tie(a.line, a.name, a.kind) < std::tie(b.line, b.name, b.kind);
  });
  // unique compares neighbours only and keeps the first of a run, so it depends on the sort above.
  // Kind is left out of the test on purpose, so that the two App entries count as one.
  auto const end = std::unique(symbols.begin(), symbols.end(), [](Symbol const& kept, Symbol const& s) {
    return kept.line == s.line && kept.name == s.name;
  });
  symbols.erase(end, symbols.end());
}

// Only a failed parse gives an error; text without definitions gives an empty list. An invalid
// built-in query leaves as the exception from compile_definition_query.
tl::expected<std::vector<Symbol>, ExtractError> extract_file_symbols(Language language, std::string_view text) {
  // 1. The compiled query, compiled on first use.
  TSQuery const* query = definition_query(language);
  // 2-3. The tree.
  auto tree = parse_source(language, text);
  if (!tree) return tl::make_unexpected(ExtractError{});
  // 4. Every capture of every match, in the engine's order.
  struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
  };
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), query, ts_tree_root_node(tree->get()));
  std::vector<Symbol> symbols;
  TSQueryMatch match;
  // The captures of a match belong to the cursor and hold only until the next call, so names are
  // copied into symbols right away.
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      TSQueryCapture const& capture = match.captures[i];
      std::uint32_t length = 0;
      char const* name = ts_query_capture_name_for_id(query, capture.index, &length);
      std::string_view const capture_name(name, length);
      if (!capture_name.starts_with(kCapturePrefix)) continue;
      // "definition.function" loses its 11-byte prefix and is looked up as "function".
      auto const kind = parse_symbol_kind(capture_name.substr(kCapturePrefix.size()));
      if (!kind) continue;
      std::uint32_t const start = ts_node_start_byte(capture.node);
      std::uint32_t const end = ts_node_end_byte(capture.node);
      // Checked before the text is cut: substr throws for a start past the end and silently
      // shortens a range that runs over it.
      if (end < start || end > text.size()) continue;
      std::string_view const identifier = text.substr(start, end - start);
      if (!utils::is_valid_utf8(identifier)) continue;
      // tree-sitter counts rows from 0, symbols count lines from 1.
      symbols.push_back({std::string(identifier), *kind, ts_node_start_point(capture.node).row + 1});
    }
  }
  // 5-6. Sorted, one symbol per line and name.
  dedupe_symbols(symbols);
  return symbols;
}

}  // namespace qc::code_index
