/*
 * Checks how the JSON body of a load request becomes a LoadRequest and then the server's argument
 * list, without starting a server.
 */
#include "core-process/sessions.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

TEST(LoadRequestTest, ReadsTheBodyAndBuildsTheServerArguments) {
  auto r = parse_load_request("m", json{{"model_path", "/m/a.gguf"},
                                        {"backend_path", "/b/b6325/cpu"},
                                        {"ctx_size", 8192},
                                        {"is_embedding", true},
                                        {"mmproj_path", "/m/p.gguf"}});
  ASSERT_TRUE(r);
  // The whole list is compared, so the order and the absence of extra arguments count too. The key
  // appears only as a file path.
  EXPECT_EQ(
      llama_server_args(*r, 4000, "/c/session-keys/4000.key"),
      (std::vector<std::string>{"-m", "/m/a.gguf", "--host", "127.0.0.1", "--port", "4000", "--api-key-file",
                                "/c/session-keys/4000.key", "-c", "8192", "--embedding", "--mmproj", "/m/p.gguf"}));
  // Only the two required texts are given here, so the remaining fields must come from the
  // defaults.
  auto d = parse_load_request("m", json{{"model_path", "/m/a.gguf"}, {"backend_path", "/b"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ctx_size, 4096u);
  EXPECT_EQ(d->provider, "llamacpp-upstream");
  struct Case {
    std::string name;
    std::string id;
    json body;
  };
  // Each case breaks one rule and keeps the rest valid, so a refusal can be traced to that rule. A
  // context of 0 is refused in a body, although LoadRequest itself can carry it.
  for (auto const& c : std::vector<Case>{
           {"no id", "", json{{"model_path", "/a"}, {"backend_path", "/b"}}},
           {"not an object", "m", json::array()},
           {"no backend", "m", json{{"model_path", "/a"}}},
           {"relative backend", "m", json{{"model_path", "/a"}, {"backend_path", "b"}}},
           {"zero context", "m", json{{"model_path", "/a"}, {"backend_path", "/b"}, {"ctx_size", 0}}},
           {"negative context", "m", json{{"model_path", "/a"}, {"backend_path", "/b"}, {"ctx_size", -1}}},
           {"embedding as text", "m", json{{"model_path", "/a"}, {"backend_path", "/b"}, {"is_embedding", "no"}}}}) {
    SCOPED_TRACE(c.name);
    auto bad = parse_load_request(c.id, c.body);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "INVALID_ARGUMENT");
  }
}

}  // namespace
}  // namespace qc::core_process
