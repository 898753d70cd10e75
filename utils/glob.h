#pragma once

// Shell-style wildcard patterns over slash-separated paths, as ignore files and the file
// tools write them: `?` one character, `*` any run of characters, `[a-z]`/`[!a-z]`/`[^a-z]`
// one character of a class, a backslash escapes the next character. None of them matches a
// "/". A `**` that stands as a whole component matches any number of components: a leading
// "**/" any folder prefix (none included), a middle "/**/" one "/" or any folders between, a
// trailing "/**" everything below. Matching is by bytes, except that `?` and a class take one
// whole UTF-8 character.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc::utils {

struct GlobError {
  std::size_t position = 0;  // in characters from the pattern's start
  std::string reason;
};

enum class GlobDialect : std::uint8_t {
  // Ignore files: any other run of stars is one `*`, a lone "[" is a literal.
  Ignore,
  // The file tools: `**` only as a whole component, no "***", a class must close.
  Strict,
};

class GlobPattern {
 public:
  [[nodiscard]] static tl::expected<GlobPattern, GlobError> compile(std::string_view pattern,
                                                                    GlobDialect dialect = GlobDialect::Strict);

  // True when the whole text matches.
  [[nodiscard]] bool matches(std::string_view text) const;
  // The pattern is one literal text (no wildcard).
  [[nodiscard]] bool is_literal() const { return m_literal; }
  // The literal text when is_literal(), else the literal text after the last wildcard (for "*.rs",
  // ".rs"), else empty.
  [[nodiscard]] std::string const& literal_tail() const { return m_tail; }
  // Only a `*` followed by a literal tail ("*.rs"): matches() is a suffix test.
  [[nodiscard]] bool is_star_suffix() const { return m_star_suffix; }

  struct Token {
    enum class Kind : std::uint8_t { Byte, AnyChar, Star, Class, AnyDirs, AnyRest } kind = Kind::Byte;
    char byte = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class only
  };

 private:
  std::vector<Token> m_tokens;
  std::string m_tail;
  bool m_literal = false;
  bool m_star_suffix = false;
};

// True when the text holds a wildcard character (`*`, `?`, `[`) that no backslash escapes.
[[nodiscard]] bool has_glob_wildcard(std::string_view text);

}  // namespace qc::utils
