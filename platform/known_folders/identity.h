#pragma once

// The application's identity as the built-in configuration gives it. Kept here until the
// application-context module offers it; code that has an application context should take
// the values from there.

#include <string_view>

namespace qc::platform {

// Reverse-domain identifier; joined onto the configuration base it names the
// per-application configuration folder.
inline constexpr std::string_view kAppIdentifier = "app.quorix.chat";

// The product name; the default data folder is named after it.
inline constexpr std::string_view kProductName = "Quorix Chat";

}  // namespace qc::platform
