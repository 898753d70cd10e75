#pragma once

// What a notifier offers when its notifications carry an application identity (the setup step
// registers it once): the application identifier, by which the notification server finds the
// desktop entry, and the name it shows.

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qc::shell {

class NotificationIdentity {
 public:
  virtual ~NotificationIdentity() = default;
  virtual tl::expected<void, std::string> register_identity(std::string_view identifier,
                                                            std::string_view display_name) = 0;
};

}  // namespace qc::shell
