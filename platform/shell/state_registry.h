#pragma once

// Managed state: shared objects registered once per type (with a name that command tables use),
// found by type or by name for as long as the application lives. Never replaced or removed.

#include "platform/shell/command.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace qc::shell {

class StateRegistry {
 public:
  // Registers `object` under its type and `name`; false (nothing changes) when the type or the
  // name is managed already, or the object is null.
  template <class T>
  bool manage(std::string name, std::shared_ptr<T> object) {
    if (!object) return false;
    return add(std::move(name), std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
  }

  // The state of type T, or null when no such state is managed.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find_type(std::type_index(typeid(T))));
  }

  [[nodiscard]] std::optional<StateRef> find(std::string_view name) const;
  // Names in registration order.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::type_index type;
    std::shared_ptr<void> object;
  };
  bool add(std::string name, std::type_index type, std::shared_ptr<void> object);
  [[nodiscard]] std::shared_ptr<void> find_type(std::type_index type) const;

  mutable std::mutex m_mutex;  // guards m_entries
  std::vector<Entry> m_entries;
};

}  // namespace qc::shell
