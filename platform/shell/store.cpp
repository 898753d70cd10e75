#include "platform/shell/store.h"

#include "utils/beneath.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/replace_leftovers.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include <system_error>

namespace qc::shell {

namespace {

// What a killed save of a store file left beside it goes when this process first opens that
// file. Every save follows an open of its file, and the lock keeps a concurrent first open (and
// so its saves) waiting until the sweep is done.
void sweep_store_folder_once(std::filesystem::path const& path) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> swept;  // guarded by mutex
  std::lock_guard const guard(mutex);
  if (!swept.insert(path.string()).second) return;
  std::filesystem::path const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  (void)utils::remove_replace_leftovers(folder, path.filename().native());
}

}  // namespace

tl::expected<std::shared_ptr<Store>, std::string> Store::open(std::filesystem::path path,
                                                              std::filesystem::path confine_to) {
  if (!confine_to.empty() && !utils::confined_relative(confine_to, path))
    return tl::make_unexpected(fmt::format("{} leads outside {}", path.string(), confine_to.string()));
  sweep_store_folder_once(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
    return std::shared_ptr<Store>(new Store(std::move(path), std::move(confine_to), Json::object()));
  }
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(text.error().message);
  auto doc = utils::parse_json_ordered(
      *text, {.duplicate_keys = utils::JsonDuplicateKeys::KeepLast, .byte_order_mark = utils::JsonByteOrderMark::Skip});
  if (!doc) return tl::make_unexpected(doc.error().message);
  if (!doc->is_object()) return tl::make_unexpected(std::string("the store file does not hold a JSON object"));
  return std::shared_ptr<Store>(new Store(std::move(path), std::move(confine_to), std::move(*doc)));
}

std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard const lock(m_mutex);
  auto const it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, Json value) {
  std::lock_guard const lock(m_mutex);
  m_values[std::move(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard const lock(m_mutex);
  return m_values.erase(std::string(key)) > 0;
}

Json Store::snapshot() const {
  std::lock_guard const lock(m_mutex);
  return m_values;
}

void Store::assign(Json values) {
  std::lock_guard const lock(m_mutex);
  m_values = values.is_object() ? std::move(values) : Json::object();
}

tl::expected<void, std::string> Store::save() const {
  std::string text;
  {
    std::lock_guard const lock(m_mutex);
    text = m_values.dump(2);
  }
  if (!m_confine_to.empty()) {
    // Every folder on the way is opened without following a link, so a link swapped in since
    // the store was opened carries nothing out of the data folder either.
    auto place = utils::confined_place(m_confine_to, m_path, utils::MissingFolders::Create);
    if (!place) return tl::make_unexpected(place.error());
    auto written = utils::replace_file_at(place->folder.get(), place->name, text);
    if (!written) return tl::make_unexpected(written.error().message);
    return {};
  }
  std::error_code ec;
  if (m_path.has_parent_path()) std::filesystem::create_directories(m_path.parent_path(), ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  auto written = utils::replace_file(m_path, text);
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

}  // namespace qc::shell
