#pragma once

// The document parser of the `rag` plugin: turns a document file into plain text, choosing the
// reader by the caller's file type (an extension without a dot, or a MIME type) and, for any
// other type, by the file's leading bytes. The plugin's one command is `parse_document`; the
// agent's document tools call parse_document_file directly.
//
// Every reader bounds what it reads: a document file of more than kMaxDocumentBytes, or a ZIP
// entry that inflates past kMaxZipEntryBytes, is refused with ParseError instead of exhausting
// memory.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::rag {

inline constexpr std::uint64_t kMaxDocumentBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxZipEntryBytes = 256ull << 20;

struct RagError {
  enum class Kind { ParseError, UnsupportedFileType, IoError };
  Kind kind = Kind::ParseError;
  std::string text;

  static RagError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }
  static RagError unsupported(std::string text) { return {Kind::UnsupportedFileType, std::move(text)}; }
  static RagError io(std::string text) { return {Kind::IoError, std::move(text)}; }
};

// {"ParseError": text}, {"UnsupportedFileType": text} or {"IoError": text}.
[[nodiscard]] nlohmann::ordered_json to_json(RagError const& error);
// "Failed to parse document: <text>", "Unsupported file type: <text>", "IO error: <text>".
[[nodiscard]] std::string display_text(RagError const& error);

using TextResult = tl::expected<std::string, RagError>;

// How the PDF reader runs its outside helper.
struct PdfOptions {
  std::string program = "pdftotext";  // looked up on PATH unless it holds a "/"
  std::chrono::milliseconds timeout{20000};
};

// The command `plugin:rag|parse_document`: logs the request, parses, and turns any exception
// of a reader into ParseError "Document parsing failed unexpectedly: <message>".
[[nodiscard]] TextResult parse_document(std::string const& file_path, std::string const& file_type);

// The blocking parse behind the command.
[[nodiscard]] TextResult parse_document_file(std::filesystem::path const& path, std::string_view file_type,
                                             PdfOptions const& pdf = {});

// The type key: the file type with full Unicode lower-casing (nothing trimmed or removed).
[[nodiscard]] std::string type_key(std::string_view file_type);

// The MIME type that the leading bytes of a file show, or nothing for text and unknown data.
[[nodiscard]] std::optional<std::string> sniff_content_type(std::string_view head);

// Readers, each given the file path.
[[nodiscard]] TextResult read_text_document(std::filesystem::path const& path);
[[nodiscard]] TextResult csv_to_text(std::filesystem::path const& path);
[[nodiscard]] TextResult html_to_text(std::filesystem::path const& path);
[[nodiscard]] TextResult extract_pdf_text(std::filesystem::path const& path, PdfOptions const& options = {});
[[nodiscard]] TextResult spreadsheet_to_text(std::filesystem::path const& path);
[[nodiscard]] TextResult pptx_to_text(std::filesystem::path const& path);
[[nodiscard]] TextResult docx_to_text(std::filesystem::path const& path);

// Pure steps of the readers, for the readers and their tests.

// Bytes to text: a byte-order mark wins, then valid UTF-8, then the detected legacy character
// set; malformed input in the detected set falls back to lossy UTF-8.
[[nodiscard]] std::string decode_text(std::string_view bytes);
// CSV records (RFC 4180, no header, ragged rows allowed) as lines of fields joined by ", ".
[[nodiscard]] TextResult csv_bytes_to_text(std::string_view bytes);
// An HTML page as plain text wrapped at `width` columns.
[[nodiscard]] std::string render_html(std::string_view html, std::size_t width = 80);
// The number of characters that are not Unicode white space.
[[nodiscard]] std::size_t non_whitespace_count(std::string_view text);
// The report put in front of a PDF's text when many of its pages (given as texts) are empty;
// empty when no report is due.
[[nodiscard]] std::string empty_page_report(std::vector<std::string_view> const& pages);
// The pages of `pdftotext` output (split at form feeds; a final form feed ends the last page).
[[nodiscard]] std::vector<std::string_view> split_pdf_pages(std::string_view text);

}  // namespace qc::rag
