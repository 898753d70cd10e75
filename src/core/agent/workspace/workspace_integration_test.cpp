/*
 * Checks the workspace functions directly, without a host, on a real temporary folder tree. A
 * request picks a root by rootPath or workingDir, may confirm it by rootId, and names a target by
 * relativePath. The tests follow that path: first the choice of root, then the checks on the
 * identifier and the relative path, then what list, stat and read_text return for the resolved
 * target. The fixture's links out of the root matter throughout: they appear in listings but are
 * refused as targets. The last test covers the reader that turns JSON into a request and needs no
 * files.
 */
#include "core/agent/workspace/workspace.h"

#include "core/agent/path_policy/path_policy.h"
#include "platform/known_folders/environment.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <fstream>

namespace qc::agent::workspace {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read at once. Binary mode keeps the bytes exactly as given.
void write(fs::path const& p, std::string const& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A workspace root with a sibling outside it and a link from one to the other.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The order of the members matters: the paths are built from dir, and context takes data and the
  // address of env, so those must be initialised before it.
  utils::TempDir dir{"qc-workspace"};
  fs::path data = dir.path() / "data";
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";
  platform::FakeEnvironment env;
  WorkspaceContext context{data, &env};

  void SetUp() override {
    env.set("HOME", (dir.path() / "home").string());
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(outside);
    write(outside / "secret.txt", "secret");
    // One link leads to a file and one to a folder, so that both a link as the target and a link
    // in the middle of a path can be tried. The six bytes of "secret" return as a size in the
    // listing test.
    fs::create_symlink(outside / "secret.txt", root / "out-link");
    fs::create_directory_symlink(outside, root / "out-dir");
  }
  // Picks the root through workingDir and leaves rootPath absent. An absent relative path stays
  // absent, which is not the same as "": the first is refused where a target is required, the
  // second names the root itself.
  AgentWorkspaceRequest at(std::optional<std::string> relative) const {
    AgentWorkspaceRequest r;
    r.workingDir = root.string();
    r.relativePath = std::move(relative);
    return r;
  }
  // A failed listing is recorded and gives an empty vector, so the caller's comparison still runs.
  std::vector<std::string> names(AgentWorkspaceRequest const& r) const {
    auto listed = agent_workspace_list(context, r);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    if (listed)
      for (auto const& e : *listed) out.push_back(e.name);
    return out;
  }
};

TEST_F(WorkspaceTest, TheRootDescribesItselfAndTheDefaultWorkspaceIsMadeWhenMissing) {
  auto const described = agent_workspace_root(context, {root.string()});
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->path, root.string());
  EXPECT_EQ(described->name, "root");
  EXPECT_EQ(described->rootId, path_policy::workspace_root_id(root));
  // The path "/" has no last component to serve as a name, so the whole path is used.
  EXPECT_EQ(agent_workspace_root(context, {"/"})->name, "/");
  auto const missing = agent_workspace_root(context, {(dir.path() / "nope").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid working directory")) << missing.error();

  for (std::optional<std::string> blank : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    // Removing data makes each round create the folder anew, its parent included; otherwise the
    // second round would pass on what the first one left.
    fs::remove_all(data);
    auto const made = agent_workspace_root(context, {blank});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, (data / "agent-workspace").string());
    EXPECT_TRUE(fs::is_directory(data / "agent-workspace"));
  }
  // rootPath takes precedence whenever present, even when empty.
  write(data / "agent-workspace" / "default.txt", "d");
  // at() has set workingDir to root, so both are present here. Had workingDir won, the listing
  // would show sub and the links in place of default.txt.
  AgentWorkspaceRequest r = at(std::nullopt);
  r.rootPath = "";
  EXPECT_EQ(names(r), std::vector<std::string>{"default.txt"});
}

TEST_F(WorkspaceTest, RootIdsAndRelativePathsAreCheckedBeforeTheTargetIsLookedUp) {
  write(root / "a", "a");
  write(root / "sub" / "b", "b");
  struct Case {
    std::string_view name;
    // An absent identifier skips the check, while an empty one is compared like any other and does
    // not match.
    std::optional<std::string> root_id;
    std::string relative;
    std::string error;  // empty: resolved
  } const cases[] = {
      {"the root's own id", path_policy::workspace_root_id(root), "a", ""},
      {"another id", path_policy::workspace_root_id(outside), "a",
       "Workspace root identifier does not match its canonical path"},
      {"an empty id", std::string(), "a", "Workspace root identifier does not match its canonical path"},
      {"dot segments", std::nullopt, "./sub/./b", ""},
      {"up and out", std::nullopt, "../outside/secret.txt",
       "Workspace path must be relative and stay inside the workspace"},
      {"up and back in", std::nullopt, "sub/../a", "Workspace path must be relative and stay inside the workspace"},
      {"a drive prefix", std::nullopt, "C:x", "Workspace path must be relative and stay inside the workspace"},
      {"a backslash root", std::nullopt, "\\x", "Workspace path must be relative and stay inside the workspace"},
      {"a backslash up", std::nullopt, "sub\\..\\a", "Workspace path must be relative and stay inside the workspace"},
      {"absolute", std::nullopt, root.string() + "/a", "Workspace path must be relative and stay inside the workspace"},
      {"missing", std::nullopt, "missing.txt",
       "Could not resolve workspace path: No such file or directory (os error 2)"},
      {"a link out", std::nullopt, "out-link", "Workspace path escapes the selected Agent workspace"},
      {"through a folder link out", std::nullopt, "out-dir/secret.txt",
       "Workspace path escapes the selected Agent workspace"},
  };
  // The path rules look at the text, not at where it would lead: "sub/../a" would end at the
  // existing file a and is still refused. Drive prefixes and backslashes are refused too, although
  // they are legal in file names here. Links pass those rules and are caught only once they are
  // resolved, hence their different error.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorkspaceRequest r = at(c.relative);
    r.rootId = c.root_id;
    auto const resolved = agent_workspace_resolve_path(context, r);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << resolved.error();
      // The slash at the end matters: without it, a sibling whose name merely begins with "root"
      // would pass as well.
      EXPECT_TRUE(resolved->starts_with(root.string() + "/"));
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
  // The links out are refused by stat and read_text as well, and a missing target is not called
  // a non-file.
  EXPECT_EQ(agent_workspace_stat(context, at("out-link")).error(),
            "Workspace path escapes the selected Agent workspace");
  EXPECT_TRUE(agent_workspace_stat(context, at("gone")).error().starts_with("Could not resolve workspace path: "));
  EXPECT_EQ(agent_workspace_read_text(context, at("out-link")).error(),
            "Workspace path escapes the selected Agent workspace");
  EXPECT_EQ(agent_workspace_resolve_path(context, at(std::nullopt)).error(), "Workspace path is required");
  EXPECT_EQ(agent_workspace_stat(context, at(std::nullopt)).error(), "Workspace file path is required");
  EXPECT_EQ(agent_workspace_read_text(context, at(std::nullopt)).error(), "Workspace file path is required");
  // The empty path resolves to the root, which exists but is a folder; stat therefore refuses it
  // while resolve_path accepts it.
  EXPECT_EQ(agent_workspace_stat(context, at("")).error(), "Workspace path is not a file: " + root.string());
  EXPECT_EQ(agent_workspace_resolve_path(context, at("")).value(), root.string());
}

TEST_F(WorkspaceTest, ListingPutsFoldersFirstThenNamesCaseInsensitivelyAndKeepsEveryEntry) {
  // The name with the accent is written as two literals because a hex escape takes in every hex
  // digit that follows, and the "c" of "clair" is one.
  for (std::string name : {"cherry", "Banana", "apple", ".hidden",
                           "\xc3\x89"
                           "clair",
                           "zebra"})
    write(root / name, name);
  fs::create_directories(root / "Alpha");
  // The target is never created, so this link cannot be followed. The listing must still show it.
  fs::create_symlink(root / "nowhere", root / "broken");
  std::ofstream(root / "sub" / "inner.txt") << "1234";
  auto const listed = agent_workspace_list(context, at(std::nullopt));
  ASSERT_TRUE(listed) << listed.error();
  // The order expected below ignores case, so "apple" precedes "Banana" and "Banana" precedes
  // "broken". The dot of ".hidden" sorts before the letters, and the accented name comes after
  // "zebra" because its first byte, 0xC3, is above the ASCII range.
  std::vector<std::string> got;
  for (auto const& e : *listed) got.push_back(e.name);
  // "out-dir" is a link to a folder: listed with its target's kind.
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "out-dir", "sub", ".hidden", "apple", "Banana", "broken", "cherry",
                                           "out-link", "zebra",
                                           "\xc3\x89"
                                           "clair"}));
  for (auto const& e : *listed) {
    SCOPED_TRACE(e.name);
    // A path is relative to the workspace root, not to the listed folder. The two agree only at
    // the top; the listing of sub further down gives "sub/inner.txt", which can be sent back as a
    // relativePath.
    EXPECT_EQ(e.path, e.name);
    if (e.name == "broken") {
      // With no target to examine there is no kind, size or time to give, and the entry says so
      // without failing the whole listing.
      EXPECT_EQ(e.kind, EntryKind::Unknown);
      EXPECT_EQ(e.size, std::nullopt);
      EXPECT_EQ(e.modifiedMs, std::nullopt);
    } else if (e.name == "sub") {
      EXPECT_EQ(e.kind, EntryKind::Directory);
      EXPECT_EQ(e.size, std::nullopt);
      EXPECT_TRUE(e.modifiedMs);
    } else if (e.name == "out-link") {
      EXPECT_EQ(e.kind, EntryKind::File);
      EXPECT_EQ(e.size, 6u) << "the target's size";
    }
  }
  auto const sub = agent_workspace_list(context, at("sub"));
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ((*sub)[0].path, "sub/deeper");
  EXPECT_EQ((*sub)[1].path, "sub/inner.txt");
  EXPECT_EQ((*sub)[1].size, 4u);
  // For a listing, an empty relative path and an absent one both mean the root.
  EXPECT_EQ(names(at("")), got);
  EXPECT_EQ(agent_workspace_list(context, at("apple")).error(),
            "Workspace path is not a directory: " + (root / "apple").string());
}

TEST_F(WorkspaceTest, StatGivesTheFilesRecordAndItsExtension) {
  struct Case {
    std::string name;
    // Only the part after the last dot counts, in lower case: "archive.tar.GZ" gives "gz". A dot
    // at the start does not begin an extension, so ".gitignore" has none, while ".env.Local" has
    // "local" from its second dot.
    std::string extension;
  } const cases[] = {{"archive.tar.GZ", "gz"}, {".gitignore", ""}, {"README", ""}, {"a.", ""}, {".env.Local", "local"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write(root / "sub" / c.name, "12345");
    // The time is set after the write, which would otherwise replace it. UTIME_OMIT leaves the
    // access time alone.
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, (root / "sub" / c.name).c_str(),
                    std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1'700'000'000, 987'654'321}}.data(), 0),
        0);
    auto const stat = agent_workspace_stat(context, at("sub/" + c.name));
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_EQ(stat->path, "sub/" + c.name);
    EXPECT_EQ(stat->absolutePath, (root / "sub" / c.name).string());
    EXPECT_EQ(stat->size, 5u);
    // The 987'654'321 nanoseconds are cut to 987 milliseconds; rounding would give 988.
    EXPECT_EQ(stat->modifiedMs, 1'700'000'000'987u);
    EXPECT_EQ(stat->extension, c.extension);
  }
  // A time before 1970 gives no value rather than a huge unsigned one.
  EXPECT_EQ(workspace_modified_ms(-1, 0), std::nullopt);
}

TEST_F(WorkspaceTest, ReadTextReadsAtMostTheLimitAndForgivesOnlyACutCharacter) {
  // Longer than 1 MiB (1'048'576 bytes), so that the upper cap, and not the end of the file, stops
  // the read.
  std::string const big(2'000'000, 'x');
  write(root / "big.txt", big);
  write(root / "ten.txt", "0123456789");
  write(root / "cut.txt", "ab\xe2\x82\xac");  // "ab€": the limit 4 cuts the euro sign
  // Split in two literals so that the "b" is not read as part of the hex escape.
  write(root / "invalid.txt",
        "a\xff"
        "bcdef");                           // an invalid byte inside the part read
  write(root / "tail.txt", "abc\xe2\x82");  // a character cut by the file's own end
  write(root / "bom.txt", "\xef\xbb\xbfhi");
  struct Case {
    std::string_view name;
    std::string file;
    std::optional<std::uint64_t> max_bytes;
    std::size_t size;
    bool truncated;
  } const cases[] = {
      {"0 counts as 1", "big.txt", 0, 1, true},
      {"absent is 512 KiB", "big.txt", std::nullopt, 524'288, true},
      {"capped at 1 MiB", "big.txt", 2'000'000, 1'048'576, true},
      {"exactly the limit", "ten.txt", 10, 10, false},
      {"one byte over", "ten.txt", 9, 9, true},
      {"a cut character", "cut.txt", 4, 2, true},
      {"the whole character", "cut.txt", 5, 5, false},
      {"a byte-order mark stays", "bom.txt", std::nullopt, 5, false},
  };
  // For cut.txt with limit 4, the part read is "a", "b" and two of the euro sign's three bytes.
  // The unfinished character is dropped, so 2 bytes remain and truncated is set. With limit 5 the
  // file fits whole. In bom.txt the mark's three bytes count along with "hi", which makes 5.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorkspaceRequest r = at(c.file);
    r.maxBytes = c.max_bytes;
    auto const text = agent_workspace_read_text(context, r);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->content.size(), c.size);
    EXPECT_EQ(text->truncated, c.truncated);
    EXPECT_EQ(text->path, c.file);
  }
  // With limit 4, the bad byte of invalid.txt lies before the cut, so the cut does not excuse it.
  // tail.txt has 5 bytes and is read to its end under limit 100: its unfinished character is the
  // file's own fault, not the limit's, and is refused.
  for (auto [file, limit] : {std::pair{"invalid.txt", 4}, std::pair{"invalid.txt", 100}, std::pair{"tail.txt", 100}}) {
    SCOPED_TRACE(file);
    AgentWorkspaceRequest r = at(file);
    r.maxBytes = limit;
    EXPECT_EQ(agent_workspace_read_text(context, r).error(),
              "Workspace file is not valid UTF-8 text: " + (root / file).string());
  }
  EXPECT_EQ(agent_workspace_read_text(context, at("sub")).error(),
            "Workspace path is not a file: " + (root / "sub").string());
}

TEST(WorkspaceRequestTest, TheReaderTakesPathForRelativePathAndRefusesBadShapes) {
  using Json = nlohmann::ordered_json;
  // The unknown key "other" is ignored, and "path" fills the same field as "relativePath".
  auto const alias = read_workspace_request(Json{{"path", "a"}, {"other", 1}});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->relativePath, "a");
  // Null reads as absent. This matters for rootPath, where an empty text would count as present
  // and choose the default workspace.
  EXPECT_EQ(read_workspace_request(Json{{"rootPath", nullptr}, {"maxBytes", 3}})->rootPath, std::nullopt);
  // Two names for one field are refused even before asking which should win. A limit must be a
  // whole number from 0 up, and the request itself must be an object.
  for (Json bad : {Json{{"path", "a"}, {"relativePath", "b"}}, Json{{"maxBytes", -1}}, Json{{"maxBytes", 1.5}},
                   Json{{"rootId", 5}}, Json::array()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(read_workspace_request(bad));
  }
}

}  // namespace
}  // namespace qc::agent::workspace
