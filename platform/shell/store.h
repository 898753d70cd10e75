#pragma once

// The key-value store of the `store` shell plugin: one JSON object in a file (store.json in the
// data folder), values by key, saved as pretty-printed JSON (two-space indent) on save().

#include "platform/shell/answer.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::shell {

class Store {
 public:
  // Opens the store file; a missing file is an empty store. An unreadable file, or one that is
  // not a JSON object, is an error. With `confine_to` (the data folder), the file must lead
  // inside that folder and is saved without following any link beneath it.
  [[nodiscard]] static tl::expected<std::shared_ptr<Store>, std::string> open(std::filesystem::path path,
                                                                              std::filesystem::path confine_to = {});

  [[nodiscard]] std::optional<Json> get(std::string_view key) const;
  void set(std::string key, Json value);
  bool remove(std::string_view key);
  // Every value, in the store's order.
  [[nodiscard]] Json snapshot() const;
  // Replaces every value with the members of `values` (an object).
  void assign(Json values);
  // Writes the whole store (temporary file beside it, then renamed over it).
  [[nodiscard]] tl::expected<void, std::string> save() const;
  [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

 private:
  Store(std::filesystem::path path, std::filesystem::path confine_to, Json values)
      : m_path(std::move(path)), m_confine_to(std::move(confine_to)), m_values(std::move(values)) {}
  std::filesystem::path m_path;
  std::filesystem::path m_confine_to;
  mutable std::mutex m_mutex;  // guards m_values
  Json m_values;
};

}  // namespace qc::shell
