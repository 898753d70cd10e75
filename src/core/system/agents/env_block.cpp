/*
 * Keeps at most one NAME=value entry of ours, fenced by marker lines, in a .env file shared with
 * the user. The value is checked and the old text read before anything on disk changes.
 * managed_block_text then works out the new text, which is written as a whole.
 */
#include "core/system/agents/env_block.h"

#include "core/system/agents/config_file.h"
#include "utils/file.h"
#include "utils/text.h"

#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

// Drops the old blocks, then appends the new one after a blank line: "A=1\n" with K=v becomes
// "A=1\n\n", the begin marker, "K=v" and the end marker, each on its own line.
std::string managed_block_text(std::string text, std::optional<std::pair<std::string, std::string>> const& entry) {
  while (true) {
    std::size_t const begin = text.find(kManagedBlockBegin);
    std::size_t const end = text.find(kManagedBlockEnd);
    // A lone marker is left as it is. The order check also keeps the erase length below from
    // wrapping round.
    if (begin == std::string::npos || end == std::string::npos || end < begin) break;
    text.erase(begin, end + kManagedBlockEnd.size() - begin);
  }
  // Without this trim, each rewrite would leave one more blank line before the block.
  text.erase(utils::trim_whitespace_end(text).size());
  if (entry) {
    std::string block = std::string(kManagedBlockBegin) + "\n" + entry->first + "=" + entry->second + "\n" +
                        std::string(kManagedBlockEnd) + "\n";
    return text.empty() ? block : text + "\n\n" + block;
  }
  return text.empty() ? std::string() : text + "\n";
}

tl::expected<void, std::string> write_env_managed_block(
    fs::path const& path, std::optional<std::pair<std::string, std::string>> const& entry) {
  if (entry) {
    // The value is stored without quotes, so a line break, quote, space or "#" could change how
    // the line is read back.
    for (char const c : entry->second) {
      if (c == '\n' || c == '\r' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\v' ||
          c == '\f')
        return tl::make_unexpected(entry->first + " contains characters that cannot be stored in a .env file");
    }
    // The loop above sees single bytes only; this one decodes whole characters to find Unicode
    // spaces such as U+00A0.
    std::size_t pos = 0;
    while (pos < entry->second.size()) {
      char32_t const c = utils::decode_utf8(entry->second, pos);
      if (utils::is_unicode_whitespace(c))
        return tl::make_unexpected(entry->first + " contains characters that cannot be stored in a .env file");
    }
  }
  std::string text;
  auto bytes = utils::read_file(path);
  if (!bytes) {
    if (bytes.error().code != ENOENT)
      return tl::make_unexpected("Failed to read " + path.string() + ": " + bytes.error().message);
    // Nothing to remove, so neither the file nor its folder is created.
    if (!entry) return {};
  } else {
    if (!utils::is_valid_utf8(*bytes))
      return tl::make_unexpected("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
    text = std::move(*bytes);
  }
  if (fs::path const folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::make_unexpected("Failed to create " + folder.string() + ": " + utils::os_error(ec).message);
  }
  return write_config_file(path, managed_block_text(std::move(text), entry));
}

}  // namespace qc::agents
