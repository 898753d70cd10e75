// The IPC admission rule and the bridge prelude, without a display.

#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

namespace qc::desktop {
namespace {

TEST(IpcAdmissionTest, OnlyTheApplicationsOwnTopLevelPagesReachTheDispatcher) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> origin;
    std::string_view top;
    bool admitted;
  };
  // Origin and top document must both belong to the application, so several rows get only one of
  // them right. The look-alike host begins with the full application origin, which a plain prefix
  // comparison would let through. The text "null" is what an opaque origin sends and differs from
  // a request that has no origin at all.
  Case const cases[] = {
      {"application page", "quorix://localhost", "quorix://localhost/index.html", true},
      {"client route", "quorix://localhost", "quorix://localhost/settings/general", true},
      {"artifact frame", "artifact://localhost", "quorix://localhost/index.html", false},
      {"no origin", std::nullopt, "quorix://localhost/index.html", false},
      {"opaque origin", "null", "quorix://localhost/index.html", false},
      {"remote page", "https://example.com", "https://example.com/", false},
      {"top document navigated away", "quorix://localhost", "https://example.com/", false},
      {"look-alike host", "quorix://localhost.evil", "quorix://localhost.evil/", false},
      {"top document is an artifact", "quorix://localhost", "artifact://localhost/x", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const r = admit_ipc_request(c.origin, c.top);
    EXPECT_EQ(r.has_value(), c.admitted);
    if (!r) {
      // Each refusal gives the same text, whichever of the two conditions failed.
      EXPECT_EQ(r.error(), "requests from another origin are refused");
    }
  }
}

TEST(BridgeScriptTest, PreludeCarriesTheLabelAsJsonText) {
  // The label holds quotes to show that it is escaped as JSON and cannot end its string early. The
  // closing script tag comes through unchanged.
  std::string const s = bridge_script("thread-\"x\"</script>");
  EXPECT_TRUE(s.starts_with(
      R"(window.__QUORIX_CONFIG__ = Object.freeze({"transport":"webkit","label":"thread-\"x\"</script>"});)"))
      << s.substr(0, 120);
  // The script refuses to install itself anywhere but the application's own top-level document.
  EXPECT_NE(s.find("if (window.top !== window) return;"), std::string::npos);
  EXPECT_NE(s.find("location.protocol !== 'quorix:'"), std::string::npos);
}

}  // namespace
}  // namespace qc::desktop
