/*
 * Checks the YAML conversions on strings alone, then the file commands against temporary folders
 * and a fake core that counts its requests. The fixture sets up a data folder and a models folder
 * side by side, and by default the fake names the latter as its managed root. Request counts show
 * when the path check had to ask the core and when the cached root was enough. Further tests cover
 * failed writes, unusable core answers, links that lead out of a root, and the printed form of
 * core errors.
 */
#include "core/filesystem/yaml_commands.h"

#include "core/filesystem/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include <atomic>

namespace qc::filesystem {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The core's control route as the link would answer it; counts the requests.
class FakeCore final : public CoreControlGet {
 public:
  // Gives the same answer for whatever route is asked; tests replace the answer beforehand and
  // look at the recorded route and count afterwards.
  tl::expected<nlohmann::json, CoreErrorRecord> get(std::string_view route) override {
    ++requests;
    last_route = std::string(route);
    return answer;
  }
  tl::expected<nlohmann::json, CoreErrorRecord> answer = nlohmann::json::object();
  std::atomic<int> requests{0};
  std::string last_route;
};

TEST(YamlConversionTest, ScalarsFollowTheCoreSchema) {
  auto v = yaml_to_json(
      "a: 1\nb: -7\nc: 0x1F\nd: 0o17\ne: 1.5\nf: true\ng: ~\nh: null\ni: 'true'\nj: \"12\"\nk: text here\n"
      "l: [1, two]\nm: 1e3\nn: .inf\no: !!str 5\np: 1.0.0\nq:\n");
  ASSERT_TRUE(v) << v.error();
  // The hexadecimal 0x1F is 16 + 15 = 31 and the octal 0o17 is 8 + 7 = 15. The quoted 'true' and
  // "12" and the tagged 5 stay texts, and 1.0.0 is one because it is no valid float.
  OJson const expected = OJson::parse(
      R"({"a":1,"b":-7,"c":31,"d":15,"e":1.5,"f":true,"g":null,"h":null,"i":"true","j":"12","k":"text here",)"
      R"("l":[1,"two"],"m":1000.0,"n":null,"o":"5","p":"1.0.0","q":null})");
  EXPECT_EQ(*v, expected);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "a");
  EXPECT_EQ(keys.back(), "q") << "document order is kept";
}

TEST(YamlConversionTest, RefusedDocuments) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error_part;
  };
  // Each error is matched by a part only, so the position details around it may differ.
  Case const cases[] = {
      {"empty", "", "EOF while parsing a value"},
      {"comment only", "# nothing\n", "EOF while parsing a value"},
      {"two documents", "a: 1\n---\nb: 2\n", "more than one document"},
      {"malformed", "a: [1, 2\n", "yaml-cpp"},
      {"duplicate key", "a: 1\na: 2\n", "duplicate entry with key \"a\""},
      // The parser recursed past the stack on these, and looped without end on the next.
      {"nested too deeply", std::string(100000, '['), "nested too deeply"},
      {"a flow entry first", ", a", "no YAML node can start at line 1 column 1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = yaml_to_json(c.text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
  }
  // Aliases that expand without bound are refused, not expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before it ten times. Walking a0 visits 11 nodes, a1 111, a2 1,111 and
  // so on; a5 would take 1,111,111, so the limit of 1,000,000 is passed inside it, long before a8.
  for (int i = 1; i < 9; ++i)
    bomb +=
        fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  auto expanded = yaml_to_json(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_NE(expanded.error().find("expands to more than"), std::string::npos);
}

TEST(YamlConversionTest, WritesBlockStyleThatReadsBack) {
  OJson value = OJson::object();
  value["a"] = 1;
  value["b"] = OJson::array({"x", 2});
  auto text = json_to_yaml(value);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "a: 1\nb:\n  - x\n  - 2\n");

  // Holds the values that are easiest to lose: texts that look like a boolean, a number or null,
  // an empty text, a text with a colon, a line break, a float without fraction, and empty
  // containers, at the top and nested.
  OJson tricky = OJson::parse(
      R"({"z":"true","y":"12","x":"","w":null,"v":1.0,"u":"a: b","t":{},"s":[],"r":"line\nbreak","q":{"n":[{"m":false}]},"p":"~"})");
  auto round = json_to_yaml(tricky);
  ASSERT_TRUE(round);
  auto back = yaml_to_json(*round);
  ASSERT_TRUE(back) << back.error() << "\n" << *round;
  EXPECT_EQ(*back, tricky) << *round;
}

// A number too large for a double stays its text: JSON has no infinity, and null would lose it.
TEST(YamlConversionTest, NumbersPastTheDoubleRangeStayText) {
  std::string const digits(10'000, '7');
  // The digit runs take the integer branch of the resolver and fail its 64-bit parse; the exponent
  // forms take the float branch. Both must end at the same check for a finite double.
  for (std::string const& number : {digits, "-" + digits, std::string("1e999"), std::string("-2.5e400")}) {
    SCOPED_TRACE(number.substr(0, 12));
    auto read = yaml_to_json("n: " + number + "\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["n"], OJson(number));
  }
  // This is 2 to the power 64, one more than the largest unsigned 64-bit integer, so it is the
  // first value to fall back to a float.
  auto big = yaml_to_json("n: 18446744073709551616\n");
  ASSERT_TRUE(big);
  EXPECT_TRUE((*big)["n"].is_number_float()) << "a number a double holds stays a number";
}

// The temporary folder is declared first because the two paths after it are built from it. A
// context points into the fixture, so it must not outlive the test.
struct YamlFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path models = tmp.path() / "models";
  state::CoreModelRoot cache;
  FakeCore core;
  YamlContext context() { return {data, &cache, &core}; }
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(models);
    core.answer = nlohmann::json{{"root", models.string()}, {"free_bytes", 123}};
  }
};

// A path inside the data folder is settled without the core, for reading as well as writing, which
// the count of zero shows.
TEST_F(YamlFixture, RelativePathsNeedNoCore) {
  spit(data / "cfg" / "a.yml", "name: x\n");
  auto v = read_yaml(context(), "cfg/a.yml");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["name"], "x");
  EXPECT_EQ(core.requests.load(), 0);

  OJson value = OJson::object();
  value["k"] = OJson::array({1});
  ASSERT_TRUE(write_yaml(context(), value, "cfg/b.yml"));
  EXPECT_EQ(slurp(data / "cfg" / "b.yml"), "k:\n  - 1\n");
  EXPECT_EQ(core.requests.load(), 0);

  // The path itself is allowed, since its missing folder lies inside the root; the failure comes
  // from the later replace step.
  auto missing_folder = write_yaml(context(), value, "nofolder/c.yml");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data / "nofolder")) << "no folder is created";
}

// A value the writer refuses (nested past its bound) fails the command and leaves the file as it
// was: the text is made before anything is written, then replaces the file whole.
TEST_F(YamlFixture, AFailedWriteLeavesTheOldFile) {
  spit(data / "cfg" / "keep.yml", "name: kept\n");
  OJson deep = 1;
  // Wraps the number in 300 arrays, so the emitter passes its depth bound of 256 and json_to_yaml
  // fails before the replace step is reached.
  for (int i = 0; i < 300; ++i) deep = OJson::array({deep});
  auto refused = write_yaml(context(), deep, "cfg/keep.yml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded");
  EXPECT_EQ(slurp(data / "cfg" / "keep.yml"), "name: kept\n");
  // Lists the folder to show that the refused write left no temporary file beside the old one.
  std::set<std::string> files;
  for (auto const& entry : fs::directory_iterator(data / "cfg")) files.insert(entry.path().filename());
  EXPECT_EQ(files, std::set<std::string>{"keep.yml"});

  ASSERT_TRUE(write_yaml(context(), OJson{{"name", "new"}}, "cfg/keep.yml"));
  EXPECT_EQ(slurp(data / "cfg" / "keep.yml"), "name: new\n");
}

// The first path outside the data folder makes the check ask the core and fill the cache; the
// second read of the same file must not raise the count.
TEST_F(YamlFixture, ManagedModelsRootAskedOnceThenCached) {
  spit(models / "m" / "model.yml", "size: 3\n");
  std::string const path = (models / "m" / "model.yml").string();
  auto v = read_yaml(context(), path);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["size"], 3);
  EXPECT_EQ(core.requests.load(), 1);
  EXPECT_EQ(core.last_route, "/managed-models/location");
  EXPECT_EQ(cache.path(), models);
  ASSERT_TRUE(read_yaml(context(), path));
  EXPECT_EQ(core.requests.load(), 1) << "the cached root answers";

  // Leaving the data folder by ".." is judged after normalisation.
  auto escaped = read_yaml(context(), "../elsewhere.yml");
  // Joined to the data folder the path is data/../elsewhere.yml, which becomes a sibling of the
  // folder. The cached models root does not cover it either.
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "Error: path " + (tmp.path() / "elsewhere.yml").string() +
                                 " is not under velmo_data_folder " + data.string());
  EXPECT_EQ(core.requests.load(), 2) << "a path outside both roots costs one request";
}

// A core that cannot answer leads to the ordinary refusal: the message names the path and the data
// folder, not the core's error.
TEST_F(YamlFixture, CoreDownOrWithoutRootRefuses) {
  spit(models / "model.yml", "a: 1\n");
  core.answer = tl::make_unexpected(CoreErrorRecord{"CORE_NOT_RUNNING", "The Quorix Chat core is not running.",
                                                    nlohmann::json("the app is starting up or shutting down"), false});
  auto r = read_yaml(context(), (models / "model.yml").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Error: path " + (models / "model.yml").string() + " is not under velmo_data_folder " + data.string());
  EXPECT_FALSE(cache.path());

  // An empty, an absent and a non-text root are each no root at all, and none of them may fill the
  // cache.
  for (nlohmann::json answer :
       {nlohmann::json{{"root", ""}}, nlohmann::json{{"free_bytes", 1}}, nlohmann::json{{"root", 5}}}) {
    core.answer = answer;
    EXPECT_FALSE(refresh_core_model_root(cache, &core)) << answer.dump();
    EXPECT_FALSE(cache.path());
  }
  // Only the root decides success; an unusable free_bytes is dropped without failing the refresh.
  core.answer = nlohmann::json{{"root", models.string()}, {"free_bytes", "lots"}};
  auto refreshed = refresh_core_model_root(cache, &core);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->root, models);
  EXPECT_FALSE(refreshed->free_bytes) << "a text free_bytes reads as absent";
  EXPECT_EQ(cache.path(), models);

  EXPECT_FALSE(refresh_core_model_root(cache, nullptr)) << "no core link";
  // The cache still holds the models root from the refresh above, but the target lies in neither
  // root, and with no core to ask it is refused.
  auto write_refused = write_yaml(YamlContext{data, &cache, nullptr}, OJson(1), (tmp.path() / "x.yml").string());
  ASSERT_FALSE(write_refused);
  EXPECT_EQ(write_refused.error(),
            "Error: save path " + (tmp.path() / "x.yml").string() + " is not under velmo_data_folder " + data.string());
}

// The paths here lie inside a root by their text, while the links in them lead to a third folder
// outside both. The check must judge where a path really ends.
TEST_F(YamlFixture, LinksAreResolvedOnBothRoots) {
  fs::path const elsewhere = tmp.path() / "elsewhere";
  spit(elsewhere / "e.yml", "e: 1\n");
  fs::create_symlink(elsewhere, models / "out");
  fs::create_symlink(elsewhere, data / "out");
  EXPECT_FALSE(read_yaml(context(), (models / "out" / "e.yml").string())) << "a link out of the managed root";
  EXPECT_FALSE(read_yaml(context(), "out/e.yml")) << "a link out of the data folder";
  // The target does not exist yet, so the link has to be found in the folder part of the path.
  EXPECT_FALSE(write_yaml(context(), OJson(1), "out/new.yml"));
  EXPECT_FALSE(fs::exists(elsewhere / "new.yml"));
  EXPECT_TRUE(check_path_in_allowed_roots(models / "new" / "tail.yml", models)) << "a missing tail is inside";
}

// Pins the exact text, with details shown as Some or None and a text detail in its quotes.
TEST(CoreErrorDebugTest, Form) {
  EXPECT_EQ(core_error_debug({"CORE_NOT_RUNNING", "down", nlohmann::json("why"), false}),
            R"(CoreError { code: "CORE_NOT_RUNNING", message: "down", details: Some("why"), timed_out: false })");
  EXPECT_EQ(core_error_debug({"X", "m", std::nullopt, true}),
            R"(CoreError { code: "X", message: "m", details: None, timed_out: true })");
}

}  // namespace
}  // namespace qc::filesystem
