#pragma once

// Source files to the definitions they declare: five languages chosen by file extension, each
// parsed with its tree-sitter grammar and searched with one fixed query whose capture names
// ("definition.<kind>") say what each captured identifier defines. The compiled queries are the
// only state: built once per language on first use, then shared read-only by every thread.

#include <tree_sitter/api.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::code_index {

// The value's number is its position; also the order of the tables below.
enum class Language : std::uint8_t { Rust = 0, TypeScript = 1, Tsx = 2, JavaScript = 3, Python = 4 };
inline constexpr Language kLanguages[] = {Language::Rust, Language::TypeScript, Language::Tsx, Language::JavaScript,
                                          Language::Python};

// "rust", "type_script", "tsx", "java_script", "python": the name in the index file.
[[nodiscard]] std::string_view language_serialized_name(Language language);
[[nodiscard]] std::optional<Language> parse_language_name(std::string_view name);
// "rust", "typescript", "tsx", "javascript", "python".
[[nodiscard]] std::string_view language_display_name(Language language);

// The order decides which kind survives when one identifier is captured twice.
enum class SymbolKind : std::uint8_t {
  Class = 0,
  Struct = 1,
  Enum = 2,
  Trait = 3,
  Interface = 4,
  Method = 5,
  Function = 6,
  Macro = 7,
  Type = 8,
  Module = 9,
  Constant = 10,
};
inline constexpr std::size_t kSymbolKindCount = 11;

// "class" ... "constant": the capture suffix and the text shown to the agent.
[[nodiscard]] std::string_view symbol_kind_name(SymbolKind kind);
// The exact name; anything else is none.
[[nodiscard]] std::optional<SymbolKind> parse_symbol_kind(std::string_view name);

struct Symbol {
  std::string name;  // the identifier as written (valid UTF-8)
  SymbolKind kind = SymbolKind::Function;
  std::uint32_t line = 0;  // 1-based line of the identifier's first character
  friend bool operator==(Symbol const&, Symbol const&) = default;
};

// The language of the path's extension (the text after the last "." of its final component;
// none for a name without one or whose only "." comes first), compared exactly: "rs"; "ts",
// "mts", "cts"; "tsx"; "js", "mjs", "cjs", "jsx"; "py", "pyi".
[[nodiscard]] std::optional<Language> language_for_extension(std::filesystem::path const& path);

// The language's grammar.
[[nodiscard]] TSLanguage const* language_grammar(Language language);
// The built-in query text (TSX shares TypeScript's).
[[nodiscard]] std::string_view definition_query_text(Language language);
// The compiled built-in query, compiled on the first call for the language. A text that does not
// compile is a defect of the build: the call throws std::logic_error "built-in <language> query
// is invalid: <error>".
[[nodiscard]] TSQuery const* definition_query(Language language);

struct QueryDeleter {
  void operator()(TSQuery* q) const { ts_query_delete(q); }
};
using QueryPtr = std::unique_ptr<TSQuery, QueryDeleter>;
// Compiles a query text against the language's grammar; throws as definition_query() does.
[[nodiscard]] QueryPtr compile_definition_query(Language language, std::string_view text);

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The whole text parsed with the language's grammar, without a previous tree; none when the
// grammar cannot be set or no tree comes out. Syntax errors still give a tree.
[[nodiscard]] std::optional<TreePtr> parse_source(Language language, std::string_view text);

// Sorted by line, then name (bytes), then kind, with every symbol whose line and name equal the
// one kept before it dropped: the lowest kind of one identifier stays.
void dedupe_symbols(std::vector<Symbol>& symbols);

struct ExtractError {};
// The definitions of one file's text, sorted and free of duplicates; fails only when the parse
// fails. Safe to call from many threads at once.
[[nodiscard]] tl::expected<std::vector<Symbol>, ExtractError> extract_file_symbols(Language language,
                                                                                   std::string_view text);

}  // namespace qc::code_index

extern "C" {
TSLanguage const* tree_sitter_rust();
TSLanguage const* tree_sitter_typescript();
TSLanguage const* tree_sitter_tsx();
TSLanguage const* tree_sitter_javascript();
TSLanguage const* tree_sitter_python();
}
