#include "core-process/host_step.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

TEST(HostStepCheckTest, EveryMemberOfThePendingStepMustMatch) {
  json const pending{{"step_id", "s"}, {"action", "a"}, {"recipe_id", "r"}, {"recipe_digest", "rd"},
                     {"parameters_digest", "pd"}, {"nonce", "n"}, {"expected_operation_revision", 3},
                     {"parameters", {{"k", 1}}}};
  json request = pending;
  request["schema_version"] = 1;
  request["operation_id"] = "op";
  request["data_folder"] = "/d";
  auto r = parse_host_step_request(request.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(check_pending_step(*r, pending));
  for (auto const& [key, value] : std::vector<std::pair<std::string, json>>{
           {"step_id", "t"}, {"action", "b"}, {"recipe_id", "q"}, {"recipe_digest", "x"}, {"parameters_digest", "x"},
           {"nonce", "m"}, {"expected_operation_revision", 4}, {"parameters", {{"k", 2}}}}) {
    SCOPED_TRACE(key);
    json changed = pending;
    changed[key] = value;
    EXPECT_FALSE(check_pending_step(*r, changed));
  }
  EXPECT_FALSE(check_pending_step(*r, nullptr));
  json bad = request;
  bad["schema_version"] = 2;
  EXPECT_FALSE(parse_host_step_request(bad.dump()));
  bad = request;
  bad["step_id"] = "../x";
  EXPECT_FALSE(parse_host_step_request(bad.dump()));
}

}  // namespace
}  // namespace qc::core_process
