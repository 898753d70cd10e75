/*
 * Checks the two helpers that interpret tool answers, the phrase matching and the reading of the
 * first content item, on fixed inputs without a registry or a running server.
 */
#include "core/mcp/bridge_check.h"

#include <gtest/gtest.h>

namespace qc::mcp {
namespace {

TEST(IsBridgeUnavailable, PhrasesInAnyLetterCase) {
  struct Case {
    std::string_view text;
    bool unavailable;
  };
  // "not connected" alone is false because it lacks "browser", and "tool failed" holds only half
  // of its pair.
  Case const cases[] = {
      {"Extension NOT connected", true},
      {"server is not connected to bridge", true},
      {"Bridge not responding to ping", true},
      {"The Browser is not connected", true},
      {"browser not responding", true},
      {"Tool ping not found", true},
      {"not connected", false},
      {"No tab is selected", false},
      {"tool failed", false},
      {"", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_bridge_unavailable(c.text), c.unavailable);
  }
}

TEST(FirstTextContent, OnlyAFirstItemOfTypeText) {
  using Json = nlohmann::json;
  EXPECT_EQ(
      first_text_content(Json::parse(R"({"content":[{"type":"text","text":"pong"},{"type":"text","text":"x"}]})")),
      "pong");
  // The text in second place must not be picked up when the first item is an image.
  EXPECT_FALSE(
      first_text_content(Json::parse(R"({"content":[{"type":"image","data":""},{"type":"text","text":"x"}]})")));
  EXPECT_FALSE(first_text_content(Json::parse(R"({"content":[]})")));
  EXPECT_FALSE(first_text_content(Json::parse(R"({"content":[{"type":"text","text":3}]})")));
  EXPECT_FALSE(first_text_content(Json::array()));
}

}  // namespace
}  // namespace qc::mcp
