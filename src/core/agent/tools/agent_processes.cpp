#include "core/agent/tools/agent_processes.h"

#include <csignal>

namespace qc::agent::tools {

tl::expected<void, std::string> ProcessGroupChild::kill() {
  // The group is signalled while the child is not yet reaped, so its id cannot have been reused.
  if (auto sent = m_child.signal(SIGKILL); !sent) return tl::make_unexpected(sent.error().message);
  if (auto reaped = m_child.wait(); !reaped) return tl::make_unexpected(reaped.error().message);
  return {};
}

}  // namespace qc::agent::tools
