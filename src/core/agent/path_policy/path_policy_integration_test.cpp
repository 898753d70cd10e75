/*
 * Runs check_tool_call_paths against a real directory tree and compares exact error texts,
 * rewritten arguments, recorded resources and folder requests. Each fixture test gets a fresh
 * temporary tree with real links, a fake environment whose HOME and XDG_CONFIG_HOME point into
 * that tree, and connected roots that start with the working folder alone. Tests pass JSON text
 * through check, or through error_of when only the verdict matters. Some tests change the tree or
 * the roots midway, so the order of their steps matters. The last suite covers helpers that need
 * no tree.
 */
#include "core/agent/path_policy/path_policy.h"

#include "platform/known_folders/environment.h"
#include "utils/digest.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::agent::path_policy {
namespace {

namespace fs = std::filesystem;
using policy::ApprovalResource;
using V = std::vector<ApprovalResource>;

// A real tree: the working folder with a link out of it, a sibling folder, a read-only root,
// two attachment folders and a home folder with its user folders.
class PathPolicyTest : public ::testing::Test {
 protected:
  // Folders come before files, because opening an output stream does not create parent folders and
  // touch reports no failure.
  PathPolicyTest() {
    for (char const* d :
         {"work/sub", "sibling", "ro/inner", "att1", "att2", "home/Desktop", "home/Documents", "home/Downloads", "cfg"})
      fs::create_directories(root() / d);
    touch("work/a.txt");
    touch("sibling/s.txt");
    touch("ro/inner/r.txt");
    touch("att1/one.png");
    touch("att1/both.txt");
    touch("att2/both.txt");
    touch("att2/two.pdf");
    // A relative link target is read from the folder that holds the link, so work/out leads to the
    // sibling folder beside work.
    fs::create_directory_symlink("../sibling", work() / "out");
    // The link sits inside an attachment folder while its target lies outside all of them, which
    // the escape case in AttachmentReferences depends on.
    fs::create_symlink(root() / "sibling" / "s.txt", root() / "att1" / "escape.txt");
    // Creating a link does not require its target to exist, so this one stays dangling.
    fs::create_symlink("/nonexistent-qc/target", work() / "dangling");
    // With HOME inside the tree, "~" expands to a folder the tests control instead of the real
    // home of whoever runs them.
    env.set("HOME", (root() / "home").string()).set("XDG_CONFIG_HOME", (root() / "cfg").string());
    // The sibling and home folders stay outside the connected roots until a test appends them.
    roots = std::make_unique<tools::ConnectedRoots>(std::vector<tools::ConnectedRoot>{{work(), true}});
  }
  // The stream is a temporary, so the file is written and closed before the next statement runs.
  void touch(std::string_view name) { std::ofstream(root() / name) << "x"; }
  // Expected paths are built from this text and compared with canonical results, so the temporary
  // folder's own path must not pass through a link.
  fs::path root() const { return dir.path(); }
  fs::path work() const { return dir.path() / "work"; }

  // The text must be valid JSON, since parse throws otherwise; malformed arguments are tested by
  // shape, not by syntax. The roots are passed anew on each call, so a root appended by a test
  // counts from the next check on.
  tl::expected<PathPolicyOutcome, std::string> check(std::string tool, std::string_view args) {
    // These roots serve both for reading and for attachment lookup, so an attachment name is
    // searched in all three.
    std::vector<fs::path> const read_only{root() / "ro", root() / "att1", root() / "att2"};
    return check_tool_call_paths(work(), read_only, *roots, {std::move(tool), Json::parse(args)}, env);
  }
  // Folds success into the marker "(accepted)", so a table can hold passing and failing calls in
  // one string column.
  std::string error_of(std::string tool, std::string_view args) {
    auto outcome = check(std::move(tool), args);
    return outcome ? "(accepted)" : outcome.error();
  }

  // Declared first, hence destroyed last: the tree outlives the members that hold paths into it.
  utils::TempDir dir;
  platform::FakeEnvironment env;
  std::unique_ptr<tools::ConnectedRoots> roots;
};

TEST_F(PathPolicyTest, ArgumentChecks) {
  struct Case {
    std::string tool;
    char const* args;
    std::string error;
  };
  // The rows pin rules that are easy to blur: empty `content` is accepted but an empty `path` is
  // not, and "dest" stands in for `destination`, since the row that uses it gets as far as the
  // `overwrite` check. The last row needs work(), so the table is built at run time.
  Case const cases[] = {
      {"os.fs.read", "[]", "Tool arguments must be a JSON object"},
      {"os.fs.read", "\"x\"", "Tool arguments must be a JSON object"},
      {"os.fs.write", R"({"path":"a.txt","content":""})", "(accepted)"},
      {"os.fs.write", R"({"path":"a.txt"})", "Missing string argument `content`"},
      {"os.fs.write", R"({"path":"a.txt","content":"","mode":"prepend"})", "`mode` must be \"replace\" or \"append\""},
      {"os.fs.write", R"({"path":"","content":""})", "Missing non-empty string argument `path`"},
      {"os.fs.mkdir", R"({"path":"d","recursive":"yes"})", "`recursive` must be a boolean"},
      {"os.fs.edit", R"({"path":"a.txt","oldString":"x","newString":"x"})", "`newString` must differ from `oldString`"},
      {"os.fs.edit", R"({"path":"a.txt","oldString":"","newString":"x"})",
       "Missing non-empty string argument `oldString`"},
      {"os.fs.edit", R"({"path":"a.txt","oldString":"x"})", "Missing string argument `newString`"},
      {"os.fs.patch", R"({"patch":"--- a\n+++ a\n","apply":1})", "`apply` must be a boolean"},
      {"os.fs.archive.extract", R"({"path":"a.txt"})", "Missing non-empty string argument `destination`"},
      {"os.fs.archive.extract", R"({"path":"a.txt","dest":"out2","overwrite":"no"})", "`overwrite` must be a boolean"},
      {"os.code.symbols", R"({"path":5})", "Missing non-empty string argument `path`"},
      {"os.fs.diff", R"({"pathA":"a.txt"})", "Missing non-empty string argument `pathB`"},
      {"vision.describe", R"({"paths":[]})", "Array argument `paths` must not be empty"},
      {"vision.describe", R"({"paths":"a"})", "Missing array argument `paths`"},
      {"os.fs.read", R"({"path":"dangling"})",
       "Could not resolve path '" + (work() / "dangling").string() + "': No such file or directory (os error 2)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the trace tells which call failed.
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(error_of(c.tool, c.args), c.error);
  }
}

TEST_F(PathPolicyTest, PathsAreResolvedWrittenBackAndRecorded) {
  // The call says "dest", but the arguments come back with "destination" in its place.
  auto extract = check("os.fs.archive.extract", R"({"path":"a.txt","dest":"new/x"})");
  ASSERT_TRUE(extract) << extract.error();
  EXPECT_EQ(
      extract->args,
      Json::parse(Json{{"path", (work() / "a.txt").string()}, {"destination", (work() / "new/x").string()}}.dump()));
  // Resources follow the order source, then target, each with its own access kind. The target
  // new/x does not exist yet and still gets a full path.
  EXPECT_EQ(extract->resources,
            (V{{"path", (work() / "a.txt").string(), "read"}, {"path", (work() / "new/x").string(), "extract"}}));
  EXPECT_FALSE(extract->escapes_roots);

  auto dot = check("os.fs.read", R"({"path":"."})");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->args["path"], work().string());

  // "sub/.." folds away, then work is the nearest existing ancestor and new/dir/f.txt is appended
  // to it.
  auto deep = check("os.fs.write", R"({"path":"sub/../new/dir/f.txt","content":"x"})");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->args["path"], (work() / "new/dir/f.txt").string());
  EXPECT_FALSE(deep->escapes_roots);
  EXPECT_FALSE(deep->folder_request);

  // The git tool records the working folder as well as the named file, with a different access
  // kind for each.
  auto git = check("os.git.log", R"({"path":"a.txt"})");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->resources, (V{{"path", work().string(), "git_read"}, {"path", (work() / "a.txt").string(), "read"}}));

  auto home = check("os.fs.list", R"({"path":"~/Documents"})");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->args["path"], (root() / "home/Documents").string());

  // The part before the first wildcard, "../sibling", becomes a resource of its own, while the
  // pattern argument keeps its text because it is not a plain path.
  auto glob = check("os.fs.glob", R"({"pattern":"../sibling/**/*.txt"})");
  ASSERT_TRUE(glob);
  EXPECT_EQ(glob->resources, (V{{"path", work().string(), "glob"}, {"path", (root() / "sibling").string(), "glob"}}));
  EXPECT_EQ(glob->args["pattern"], "../sibling/**/*.txt");
}

TEST_F(PathPolicyTest, OutsidePathsAskForTheNearestFolder) {
  // Neither "missing" nor the file exists, so the request climbs to the nearest existing folder,
  // which is sibling.
  auto sibling = check("os.fs.read", R"({"path":"../sibling/missing/s.txt"})");
  ASSERT_TRUE(sibling) << sibling.error();
  EXPECT_TRUE(sibling->escapes_roots);
  ASSERT_TRUE(sibling->folder_request);
  fs::path const folder = root() / "sibling";
  // Comparing the whole struct pins the message and the id too. The id is hashed here directly, so
  // the helper compared below is checked against an independent value.
  EXPECT_EQ(*sibling->folder_request,
            (policy::FolderAccessRequest{"os.fs.read", folder.string(), "sibling",
                                         "root-" + utils::sha256_hex(folder.string()),
                                         "os.fs.read needs access to a folder outside the connected roots"}));
  EXPECT_EQ(sibling->folder_request->root_id, workspace_root_id(folder));

  // A link out of the working folder is followed before the containment test.
  auto link = check("os.fs.read", R"({"path":"out/s.txt"})");
  // As text the path starts inside work; only its resolved form, sibling/s.txt, shows that it lies
  // outside.
  ASSERT_TRUE(link);
  EXPECT_EQ(link->args["path"], (root() / "sibling/s.txt").string());
  ASSERT_TRUE(link->folder_request);
  EXPECT_EQ(link->folder_request->path, folder.string());

  // A shell's folder outside the roots needs approval, not folder access.
  auto shell = check("os.shell.run", R"({"cmd":"ls","cwd":"../sibling"})");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->escapes_roots);
  EXPECT_FALSE(shell->folder_request);

  // "/data" does not contain "/database".
  fs::create_directory(root() / "work2");
  auto prefix = check("os.fs.list", R"({"path":"../work2"})");
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->escapes_roots);

  // A granted folder is a root for the next check.
  roots->append_unless_present({folder, true});
  // This step has to stay last: once the sibling folder is a root, the escape checks above would
  // no longer hold.
  auto granted = check("os.fs.read", R"({"path":"../sibling/s.txt"})");
  ASSERT_TRUE(granted);
  EXPECT_FALSE(granted->escapes_roots);
}

TEST_F(PathPolicyTest, ReadOnlyRootsServeReadingOnly) {
  // The path names a regular file, and even the list tool accepts it: this check looks at where a
  // path lies, not at what kind of entry it is.
  for (char const* tool : {"os.fs.read", "os.fs.list"}) {
    auto read = check(tool, R"({"path":"../ro/inner/r.txt"})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->escapes_roots) << tool;
  }
  // The access kind decides which roots count. For a write the read-only root is left out, so the
  // same folder that served reading now has to be requested.
  auto write = check("os.fs.write", R"({"path":"../ro/inner/new.txt","content":""})");
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->escapes_roots);
  ASSERT_TRUE(write->folder_request);
  EXPECT_EQ(write->folder_request->path, (root() / "ro/inner").string());
}

TEST_F(PathPolicyTest, TrashTargets) {
  std::string many = R"({"paths":[)";
  // Builds "f0" to "f500", which is 501 names, one above the limit. The comma goes before every
  // name except the first.
  for (int i = 0; i < 501; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]}";
  struct Case {
    std::string args;
    std::string error;
  };
  // Targets are compared after resolution, which is why "a.txt" and "./a.txt" count as duplicates.
  // When both keys are given, `paths` wins and `path` is ignored. The working folder is protected
  // although it is a connected root.
  Case const cases[] = {
      {many, "`paths` accepts at most 500 entries (got 501)"},
      {R"({"paths":[]})", "`paths` must be a non-empty array of strings"},
      {R"({"paths":[1]})", "`paths` must contain only non-empty strings"},
      {R"({"path":"."})",
       "Refusing to trash protected root '" + work().string() + "'; select concrete child paths instead"},
      {R"({"path":"/"})", "Refusing to trash protected root '/'; select concrete child paths instead"},
      {R"({"path":"~/Documents"})", "Refusing to trash protected root '" + (root() / "home/Documents").string() +
                                        "'; select concrete child paths instead"},
      {R"({"path":"~"})",
       "Refusing to trash protected root '" + (root() / "home").string() + "'; select concrete child paths instead"},
      {R"({"paths":["a.txt","./a.txt"]})", "Duplicate trash target: " + (work() / "a.txt").string()},
      {R"({"paths":["a.txt","sub"],"path":"ignored"})", "(accepted)"},
  };
  // The trace is cut to 60 characters, because the list of 501 names would flood the output.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    EXPECT_EQ(error_of("os.fs.trash", c.args), c.error);
  }
  // Exactly 500 names pass, so the limit is inclusive. None of these files exists, so a missing
  // target is no error at this stage.
  std::string at_limit = R"({"paths":[)";
  for (int i = 0; i < 500; ++i) at_limit += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  at_limit += "]}";
  EXPECT_EQ(error_of("os.fs.trash", at_limit), "(accepted)");
  // The user's folders come from user-dirs.dirs when it names them.
  fs::create_directories(root() / "home/Papers");
  // The file is written between two checks and takes effect at once, so the user folders are
  // looked up per call.
  std::ofstream(root() / "cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(error_of("os.fs.trash", R"({"path":"~/Papers"})"), "Refusing to trash protected root '" +
                                                                   (root() / "home/Papers").string() +
                                                                   "'; select concrete child paths instead");
  // The configured folder replaces the default one: the same path was refused in the table above.
  EXPECT_EQ(error_of("os.fs.trash", R"({"path":"~/Documents"})"), "(accepted)");
  // A single `path` is rewritten to a `paths` array with one entry, so the resulting arguments
  // have one shape.
  auto single = check("os.fs.trash", R"({"path":"a.txt"})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->args, Json::parse(Json{{"paths", {(work() / "a.txt").string()}}}.dump()));
}

TEST_F(PathPolicyTest, PatchTargets) {
  // Returns the recorded targets or the error. The return type is spelled out because the two
  // return statements have different types; dump escapes the newlines and quotes of the patch.
  auto targets = [this](std::string patch) -> tl::expected<Json, std::string> {
    auto outcome = check("os.fs.patch", Json{{"patch", patch}}.dump());
    if (!outcome) return tl::make_unexpected(outcome.error());
    return outcome->args["patch_paths"];
  };
  // Both headers name the same file, and it is listed once.
  EXPECT_EQ(targets("--- x.txt\n+++ x.txt\n@@ -1 +1 @@\n-a\n+b\n"), Json::array({(work() / "x.txt").string()}));
  // The "a/" and "b/" prefixes are kept as real folders, so this patch has two targets.
  EXPECT_EQ(targets("--- a/x.txt\n+++ b/x.txt\n"),
            Json::array({(work() / "a/x.txt").string(), (work() / "b/x.txt").string()}));
  // An unquoted name runs to the end of the line, spaces included, while a quoted one is unescaped
  // first.
  EXPECT_EQ(targets("--- my notes.txt\n+++ \"we\\\"ird.txt\"\n"),
            Json::array({(work() / "my notes.txt").string(), (work() / "we\"ird.txt").string()}));
  // /dev/null stands for no file, so two of them leave nothing to patch.
  EXPECT_EQ(targets("--- /dev/null\n+++ /dev/null\n").error(), "Patch must contain at least one file target");
  EXPECT_EQ(targets("--- ../x\n").error(), "Patch target must be relative and must not traverse parents: ../x");
  EXPECT_EQ(targets("--- /etc/passwd\n").error(),
            "Patch target must be relative and must not traverse parents: /etc/passwd");
  // At one point the first word ("x") was checked and the name the tool writes was not.
  EXPECT_EQ(targets("--- x /../../etc/y\n+++ x /../../etc/y\n").error(),
            "Patch target must be relative and must not traverse parents: x /../../etc/y");
  // The quotes come off before the check, and the name then climbs one level above its start: a,
  // up, up, b.
  EXPECT_EQ(targets("--- \"a/../../b\"\n").error(),
            "Patch target must be relative and must not traverse parents: a/../../b");
  EXPECT_EQ(targets("--- ./ok.txt\n"), Json::array({(work() / "ok.txt").string()}));
}

TEST_F(PathPolicyTest, AttachmentReferences) {
  // The reference becomes a real path inside an attachment folder, which is also a read-only root,
  // so reading it needs no folder request.
  auto read = check("os.fs.read", R"({"path":"attachment://one.png"})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->args["path"], (root() / "att1/one.png").string());
  EXPECT_FALSE(read->escapes_roots);
  // References and plain paths may be mixed in one array, and their order is kept.
  auto vision = check("vision.describe", R"({"paths":["attachment://two.pdf","a.txt"],"prompt":"x"})");
  ASSERT_TRUE(vision) << vision.error();
  EXPECT_EQ(vision->args["paths"], Json::array({(root() / "att2/two.pdf").string(), (work() / "a.txt").string()}));
  struct Case {
    char const* reference;
    std::string error;
  };
  // The four backslashes become two in the JSON text and one in the decoded name, as the message
  // shows. both.txt is present in two folders, so neither is picked. escape.txt is found, but its
  // link leads to the sibling folder.
  Case const cases[] = {
      {"attachment://a/b", "Attachment reference must contain one safe file name: attachment://a/b"},
      {"attachment://a\\\\b", "Attachment reference must contain one safe file name: attachment://a\\b"},
      {"attachment://..", "Attachment reference must contain one safe file name: attachment://.."},
      {"attachment://", "Attachment reference must contain one safe file name: attachment://"},
      {"attachment://both.txt", "Attachment reference is ambiguous: attachment://both.txt"},
      {"attachment://none.txt", "Attachment reference was not found: attachment://none.txt"},
      {"attachment://escape.txt", "Attachment reference escapes its trusted root: attachment://escape.txt"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.reference);
    // The reference is spliced in unescaped, so each row must already be valid inside a JSON
    // string.
    EXPECT_EQ(error_of("os.fs.read", std::string(R"({"path":")") + c.reference + "\"}"), c.error);
  }
  std::vector<fs::path> const none;
  // The missing prefix is reported even though there are no roots to search, so the form is
  // checked before the lookup.
  EXPECT_EQ(resolve_attachment_reference("one.png", none).error(), "Invalid attachment reference");
}

TEST(PathHelpersTest, LexicalNormalisationAndRootIds) {
  // "." is dropped and ".." removes "b", leaving /a/c.
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(normalize_path_lexically("/.."), fs::path("/"));
  EXPECT_EQ(workspace_root_id("/w"), "root-" + utils::sha256_hex("/w"));
  // Five characters of "root-" plus 64 hex digits make 69.
  EXPECT_EQ(workspace_root_id("/w").size(), 69u);
}

}  // namespace
}  // namespace qc::agent::path_policy
