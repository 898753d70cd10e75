#pragma once

// Type-indexed member slots. A shared state cannot name the member types of the subsystems
// that build on it (modules depend one way), so each subsystem declares its member type in
// its own module and reaches it through the state's member<T>():
//
//   // src/core/downloads/downloads_state.h
//   struct DownloadsMember {
//     static constexpr std::string_view state_member = "downloads";
//     qc::state::Guarded<std::map<std::string, std::shared_ptr<Download>>> tasks;
//   };
//
//   auto downloads = app_state.member<DownloadsMember>();  // std::shared_ptr<DownloadsMember>
//
// Each type gets one object per state, created on first use from its default constructor
// and then shared by every caller; concurrent first uses create it exactly once. A member
// type's constructor may itself reach other members, but never its own type.

#include <concepts>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace qc::state {

// A member type names itself, so that an unrelated library type (a bare std::map, say)
// can never end up shared by two subsystems that meant different things by it.
template <class T>
concept StateMember = std::is_class_v<T> && std::is_default_constructible_v<T> && requires {
  { T::state_member } -> std::convertible_to<std::string_view>;
};

class MemberSlots {
 public:
  MemberSlots() = default;
  MemberSlots(MemberSlots const&) = delete;
  MemberSlots& operator=(MemberSlots const&) = delete;

  template <StateMember T>
  [[nodiscard]] std::shared_ptr<T> get() {
    Slot& slot = slot_for(std::type_index(typeid(T)));
    std::call_once(slot.once, [&slot] { slot.value = std::make_shared<T>(); });
    return std::static_pointer_cast<T>(slot.value);
  }

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<void> value;  // written once inside call_once
  };

  // The slot of a type, made empty on first request. Slots never move or go away.
  Slot& slot_for(std::type_index type);

  std::mutex m_mutex;
  std::unordered_map<std::type_index, std::unique_ptr<Slot>> m_slots;  // guarded by m_mutex
};

}  // namespace qc::state
