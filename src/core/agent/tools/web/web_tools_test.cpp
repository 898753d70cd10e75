#include "core/agent/tools/web/web_tools.h"

#include <gtest/gtest.h>

namespace qc::agent::tools::web {
namespace {

TEST(WebToolsRegistration, ServesEveryToolOfTheFamilyAndItsCompanions) {
  ToolBodies bodies;
  register_web_tools(bodies);
  for (char const* name : {"os.http.request", "os.web.search", "os.web.fetch", "os.media.transcribe",
                           "os.media.youtube", "os.clipboard.read"})
    EXPECT_NE(bodies.find(name), nullptr) << name;
  // The tools that need a turn's services are not served without them.
  for (char const* name : {"os.clipboard.write", "os.notify", "vision.describe", "docs.retrieve"})
    EXPECT_EQ(bodies.find(name), nullptr) << name;
}

}  // namespace
}  // namespace qc::agent::tools::web
