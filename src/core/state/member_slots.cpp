/*
 * Finds a type's slot under the map lock, heap-allocated so its address survives rehashing.
 */
#include "core/state/member_slots.h"

namespace qc::state {

MemberSlots::Slot& MemberSlots::slot_for(std::type_index type) {
  std::lock_guard const lock(m_mutex);
  auto& slot = m_slots[type];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

}  // namespace qc::state
