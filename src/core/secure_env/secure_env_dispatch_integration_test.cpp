// secure_env_set and secure_env_list through the real dispatcher of a headless host, with the
// arguments as the project page sends them, on real folders and links.

#include "core/secure_env/secure_env.h"
#include "testing/harness/temp_host.h"
#include "utils/file.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::secure_env {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Ties a started temporary host to the life of one test. The helpers build the arguments as plain
// JSON, so a test can also send shapes that the C++ record could not hold.
struct SecureEnvHost : ::testing::Test, harness::TempHost {
  fs::path data;
  fs::path file;
  fs::path folders;

  // A fatal failure here makes the test framework skip the test body, so no test runs against a
  // host that did not start. An empty string from start means success.
  void SetUp() override {
    ASSERT_EQ(start("qc-secure-env-host"), "");
    data = tmp / "profile" / "data";
    file = data / "secure-environments.json";
    folders = tmp / "projects";
    fs::create_directories(folders);
  }
  void TearDown() override { stop(); }

  fs::path folder(std::string const& name) {
    fs::create_directories(folders / name);
    return folders / name;
  }
  // Leaves allowedMcpServers out altogether when servers is null, which lets a test tell a missing
  // list from an empty one. It never writes network; a test that needs that key adds it to the
  // result.
  static Json env(Json folder_list, Json servers = nullptr) {
    Json e = {{"folders", std::move(folder_list)}};
    if (!servers.is_null()) e["allowedMcpServers"] = std::move(servers);
    return e;
  }
  static Json one(fs::path const& p, bool can_edit = true) {
    return Json::array({{{"path", p.string()}, {"canEdit", can_edit}}});
  }
  // A null environment is the request to remove the project's entry, so this one helper serves
  // both storing and removing.
  shell::Answer set(std::string const& project, Json environment) {
    return call("secure_env_set", {{"projectId", project}, {"environment", std::move(environment)}});
  }
  // EXPECT_TRUE does not end the test, so a wrongly accepted call is reported together with its
  // JSON and the caller's comparison still runs.
  std::string error_of(shell::Answer const& a) {
    EXPECT_TRUE(a.is_error()) << a.json().dump();
    return a.error_message();
  }
  Json list() {
    shell::Answer const a = call("secure_env_list");
    EXPECT_FALSE(a.is_error()) << a.error_message();
    return a.json();
  }
};

TEST_F(SecureEnvHost, StoresListsReplacesAndRemovesInByteOrderOfIds) {
  fs::path const a = folder("a");
  EXPECT_EQ(list(), Json::object());
  // Removing an entry that was never there writes nothing.
  EXPECT_FALSE(set("p", nullptr).is_error());
  // Leaving the environment argument out counts as null: it is accepted as a removal too.
  EXPECT_FALSE(call("secure_env_set", {{"projectId", "p"}}).is_error());
  EXPECT_FALSE(fs::exists(file));

  // Only folders given: network off, no servers; the lists are written even empty.
  for (std::string id : {"zeta", "Alpha", "beta", "\xc3\xa9t\xc3\xa9"}) ASSERT_FALSE(set(id, env(one(a))).is_error());
  // The ids went in as zeta, Alpha, beta and the accented one. They must come back sorted by byte:
  // "A" is 0x41, "b" 0x62, "z" 0x7a, and the accented id starts with 0xc3, after all ASCII
  // letters.
  Json const listed = list();
  std::vector<std::string> ids;
  for (auto it = listed.begin(); it != listed.end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "beta", "zeta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(listed["beta"].dump(),
            R"({"folders":[{"path":")" + a.string() + R"(","canEdit":true}],"network":false,"allowedMcpServers":[]})");
  // Reads the raw text, because parsing it would hide what is fixed here: the key order, the
  // two-space indent and the absence of a final newline.
  std::string const text = *utils::read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"projects\": {\n    \"Alpha\": {\n      \"folders\": [\n"))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // A new environment replaces the old one whole; names are stored as given, spaces and all.
  Json replacement = env(Json::array(), Json::array({"  filesystem ", "exa"}));
  replacement["network"] = true;
  ASSERT_FALSE(set("beta", replacement).is_error());
  // The folder stored earlier for beta must be gone, which shows that the fields are not merged
  // with the old entry.
  EXPECT_EQ(list()["beta"], (Json{{"folders", Json::array()},
                                  {"network", true},
                                  {"allowedMcpServers", Json::array({"  filesystem ", "exa"})}}));
  // Removing the last entries leaves an empty map.
  for (std::string id : {"zeta", "Alpha", "beta", "\xc3\xa9t\xc3\xa9"}) ASSERT_FALSE(set(id, nullptr).is_error());
  EXPECT_EQ(*utils::read_file(file), "{\n  \"version\": 1,\n  \"projects\": {}\n}");
}

TEST_F(SecureEnvHost, TheLimitsOnIdsFoldersAndServers) {
  // The folders are really created and all differ, so the count is the sole reason to refuse the
  // list.
  Json thirty_three = Json::array();
  for (int i = 0; i < 33; ++i)
    thirty_three.push_back({{"path", folder("f" + std::to_string(i)).string()}, {"canEdit", false}});
  Json thirty_two = thirty_three;
  // Index 32 is the 33rd element, so indexes 0 to 31 stay and the list sits exactly on the limit.
  thirty_two.erase(32);
  Json sixty_five = Json::array();
  for (int i = 0; i < 65; ++i) sixty_five.push_back("server-" + std::to_string(i));
  Json sixty_four = sixty_five;
  sixty_four.erase(64);
  std::string const id128(128, 'p');
  // The cases run in order against one file, and later ones build on earlier ones: id128 is stored
  // by one case and removed by the last. The blank name contains the ideographic space U+3000, so
  // trimming ASCII blanks alone would let it through. The id limits are tried with a null
  // environment as well, since removing has to check the id too.
  struct Case {
    std::string_view name;
    std::string project;
    Json environment;
    std::string error;  // empty: accepted
  } const cases[] = {
      {"32 folders", "p", env(thirty_two), ""},
      {"33 folders", "p", env(thirty_three), "A project can have at most 32 folders"},
      {"64 servers", "p", env(Json::array(), sixty_four), ""},
      {"65 servers", "p", env(Json::array(), sixty_five), "Invalid list of allowed MCP servers"},
      {"a 256-byte name", "p", env(Json::array(), Json::array({std::string(256, 's')})), ""},
      {"a 257-byte name", "p", env(Json::array(), Json::array({std::string(257, 's')})),
       "Invalid list of allowed MCP servers"},
      {"a blank name", "p", env(Json::array(), Json::array({" \t\u3000"})), "Invalid list of allowed MCP servers"},
      {"a 128-byte id", id128, env(Json::array()), ""},
      {"a 129-byte id", id128 + "p", env(Json::array()), "Invalid project id"},
      {"a 129-byte id removing", id128 + "p", nullptr, "Invalid project id"},
      {"an empty id", "", nullptr, "Invalid project id"},
      {"the 128-byte id removing", id128, nullptr, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Answer const a = set(c.project, c.environment);
    if (c.error.empty()) {
      EXPECT_FALSE(a.is_error()) << a.error_message();
    } else {
      EXPECT_EQ(error_of(a), c.error);
    }
  }
  // Accepted cases for p replace one another, refused ones add nothing, and id128 has been removed
  // again, which leaves one entry.
  EXPECT_EQ(list().size(), 1u) << "only p is left";
}

TEST_F(SecureEnvHost, FoldersAreCheckedOnCanonicalPathsAndStoredAsGiven) {
  fs::path const a = folder("a");
  fs::create_directories(data);
  // Gives the folder a second name, so a comparison of the path texts would miss the repetition.
  fs::create_directory_symlink(a, folders / "link-to-a");
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // host looks at it.
  std::ofstream(folders / "note.txt") << "x";
  // Its path begins with the full text of the data folder's path, so a plain string prefix test
  // would wrongly place it inside. The comparison has to go by whole path components.
  fs::path const data_sibling = tmp / "profile" / "data-2";
  fs::create_directories(data_sibling);
  fs::create_directories(data / "inside");
  // The second path is a string so that its spelling, such as a trailing slash or "/./", reaches
  // the host unchanged.
  auto both = [](fs::path const& first, std::string second) {
    return Json::array(
        {{{"path", first.string()}, {"canEdit", true}}, {{"path", std::move(second)}, {"canEdit", false}}});
  };
  // The expected errors quote the path as it was sent, not its canonical form: a repeated link is
  // reported as link-to-a although it resolves to a. The data folder is refused in three
  // positions: itself, a folder inside it and a folder around it.
  struct Case {
    std::string_view name;
    Json folders;
    std::string error;
  } const cases[] = {
      {"relative", Json::array({{{"path", "projects/a"}, {"canEdit", true}}}),
       "Not an absolute folder path: projects/a"},
      {"missing", one(folders / "nope"), "Folder not found: " + (folders / "nope").string()},
      {"a file", one(folders / "note.txt"), "Not a folder: " + (folders / "note.txt").string()},
      {"the root", Json::array({{{"path", "/"}, {"canEdit", true}}}), "A whole drive cannot be a project folder: /"},
      {"the data folder", one(data), "The app's own data folder cannot be part of a project: " + data.string()},
      {"inside the data folder", one(data / "inside"),
       "The app's own data folder cannot be part of a project: " + (data / "inside").string()},
      {"around the data folder", one(tmp / "profile"),
       "The app's own data folder cannot be part of a project: " + (tmp / "profile").string()},
      {"a trailing slash repeats", both(a, a.string() + "/"), "Folder added twice: " + a.string() + "/"},
      {"a link repeats", both(a, (folders / "link-to-a").string()),
       "Folder added twice: " + (folders / "link-to-a").string()},
      {"a dotted spelling repeats", both(a, (folders / "." / "a").string()),
       "Folder added twice: " + (folders / "." / "a").string()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(set("p", env(c.folders))), c.error);
  }
  EXPECT_FALSE(fs::exists(file)) << "a refused setting wrote the file";
  // A sibling named like the data folder is no part of it; a link is stored as written.
  ASSERT_FALSE(set("p", env(both(data_sibling, (folders / "link-to-a").string()))).is_error());
  // Index 1 is the second folder of the pair; resolving the link before storing would give the
  // path of a here.
  EXPECT_EQ(list()["p"]["folders"][1]["path"], (folders / "link-to-a").string());
}

TEST_F(SecureEnvHost, AForeignOrDamagedFileFailsEveryReaderAndIsNeverOverwritten) {
  fs::create_directories(data);
  // The unknown key and the final newline would both be lost if the file were parsed and saved
  // again, so the byte comparison below notices a rewrite.
  std::string const v2 = "{\"version\": 2, \"projects\": {\"p\": {\"folders\": [], \"future\": 1}}}\n";
  std::ofstream(file, std::ios::binary) << v2;
  // A thread of project p, for the lookup through the same file.
  fs::create_directories(data / "threads" / "t1");
  std::ofstream(data / "threads" / "t1" / "thread.json") << R"({"id":"t1","metadata":{"project":{"id":"p"}}})";
  std::string const unsupported = "Unsupported secure environments version: 2";
  EXPECT_EQ(error_of(call("secure_env_list")), unsupported);
  EXPECT_EQ(error_of(set("p", env(Json::array()))), unsupported);
  // Removing is refused as well, since it too would have to write the file in a format this code
  // does not know.
  EXPECT_EQ(error_of(set("p", nullptr)), unsupported);
  // Called directly, without the dispatcher: the lookup must report the same error and not answer
  // that the project has no environment.
  auto const lookup = secure_environment_for_thread(data, "t1");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), unsupported);
  EXPECT_EQ(*utils::read_file(file), v2);

  // Each text breaks one rule of the reader. In the depth case the outer object and 128 arrays
  // make 129 levels, and they sit under an unknown key, so ignored values count towards the depth
  // too.
  struct Case {
    std::string_view name;
    std::string text;
  } const cases[] = {
      {"a record field twice", R"({"version":1,"projects":{"p":{"folders":[],"network":true,"network":false}}})"},
      {"no folders", R"({"version":1,"projects":{"p":{"network":true}}})"},
      {"no canEdit", R"({"version":1,"projects":{"p":{"folders":[{"path":"/x"}]}}})"},
      {"text after it", R"({"version":1,"projects":{}} [])"},
      {"too deep", R"({"version":1,"projects":{},"x":)" + std::string(128, '[') + std::string(128, ']') + "}"},
      {"no version", R"({"projects":{}})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    std::string const listed = error_of(call("secure_env_list"));
    EXPECT_TRUE(listed.starts_with("The secure environments file is damaged: ")) << listed;
    // Project q is in none of these files, yet storing it fails with exactly the text that listing
    // gave: the file is read before it is changed.
    EXPECT_EQ(error_of(set("q", env(Json::array()))), listed);
    EXPECT_EQ(*utils::read_file(file), c.text);
  }
  // A project id given twice keeps its last entry; unknown keys are ignored.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << R"({"version":1,"extra":{"a":1},"projects":{"p":{"folders":[]},"p":{"folders":[],"network":true,"later":0}}})";
  // The first entry for p has no network field and would list as false, so true can only come from
  // the second.
  EXPECT_EQ(list()["p"]["network"], true);
}

TEST_F(SecureEnvHost, AnEnvironmentOfTheWrongShapeIsRefusedBeforeAnyCheck) {
  for (Json bad : {Json{{"network", true}}, Json{{"folders", Json::array({{{"path", "/x"}}})}},
                   Json{{"folders", Json::array()}, {"network", "yes"}}, Json("folders")}) {
    SCOPED_TRACE(bad.dump());
    // The empty project id is invalid on purpose. If the id were checked before the shape of the
    // arguments, the error would name the id and not the environment.
    std::string const e = error_of(set("", bad));
    EXPECT_NE(e.find("environment"), std::string::npos) << e;
    EXPECT_EQ(e.find("Invalid project id"), std::string::npos) << "the checks ran first: " << e;
  }
}

}  // namespace
}  // namespace qc::secure_env
