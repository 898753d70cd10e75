/*
 * Checks the reading, replacing and editing of agents' config files against real temporary
 * folders, so that modes, links and leftover files are seen on disk. The file tests start with the
 * reader and the three writers, then put a writer in harder spots: killed at its first write,
 * beside a live writer's temporary file, before a rename that must fail, and with links planted
 * under temporary names. The later tests work in memory on JSON values reached by key paths, on
 * JSON text and on YAML list text.
 */
#include "core/system/agents/config_file.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Three results must stay apart: success without a value for an absent file, success with an empty
// string for an empty one, and an error for content or paths that cannot be read.
TEST(ConfigFileTest, ReadConfigText) {
  TempDir tmp;
  auto missing = read_config_text(tmp.path() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so they force the refusal.
  write_text(tmp.path() / "bad", "\xFF\xFE");
  EXPECT_EQ(read_config_text(tmp.path() / "bad").error(),
            (tmp.path() / "bad").string() + " is not valid UTF-8. Fix or remove the file and try again.");
  write_text(tmp.path() / "empty", "");
  EXPECT_EQ(read_config_text(tmp.path() / "empty").value(), std::optional<std::string>(""));
  fs::create_directories(tmp.path() / "dir");
  EXPECT_TRUE(read_config_text(tmp.path() / "dir").error().starts_with("Could not read "));
}

TEST(ConfigFileTest, WritersAndMissingFolders) {
  TempDir tmp;
  fs::path const inside = tmp.path() / "missing" / "f.json";
  // write_config_file fails when the parent folder is missing. The other two writers create it,
  // and write_file_replacing is given two absent levels, `deep` and `er`.
  auto plain = write_config_file(inside, "x");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("Failed to write " + inside.string() + ": ")) << plain.error();
  ASSERT_TRUE(write_config_file_creating_parent(inside, "x"));
  EXPECT_EQ(read_text(inside), "x");
  EXPECT_EQ(mode_of(inside), 0600u);  // a new file may hold a key
  ASSERT_TRUE(write_file_replacing(tmp.path() / "deep" / "er" / "g", "y"));
  EXPECT_EQ(read_text(tmp.path() / "deep/er/g"), "y");
}

TEST(ConfigFileTest, EveryWriterKeepsModeAndLinks) {
  using Writer = tl::expected<void, std::string> (*)(fs::path const&, std::string_view);
  Writer const writers[] = {write_config_file, write_config_file_creating_parent, write_file_replacing};
  for (auto writer : writers) {
    TempDir tmp;
    fs::path const real = tmp.path() / "real" / "settings.json";
    // 0640 differs from the 0600 a new file gets, so finding it afterwards shows that the mode was
    // taken over from the old file.
    write_text(real, "old", 0640);
    fs::path const link = tmp.path() / "settings.json";
    fs::create_symlink(real, link);
    // Writing through the link has to resolve it first: a rename onto the link's own path would
    // replace the link with a plain file and leave `real` at "old".
    ASSERT_TRUE(writer(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(mode_of(real), 0640u);
    // Nothing but the file itself is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
    // The two entries are the link and the folder `real`.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  }
}

// Runs write_config_file in a child that the first write to a file kills (a file size limit of 0
// sends SIGXFSZ), as a crash or a kill at that moment would.
void write_killed_at_first_write(fs::path const& target, std::string_view bytes) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is set in the child alone, so the test process can go on writing files.
    rlimit const none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    (void)write_config_file(target, bytes);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then a dead process keeps its pid, and a later check for
  // whether the writer still runs could take it for alive.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that reached `_exit(0)` was not signalled and fails here. A failed ASSERT returns from
  // this helper only; the calling test goes on.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped by its write";
}

// Sorted because directory iteration has no defined order, and the callers compare with fixed
// lists.
std::vector<std::string> names_in(fs::path const& folder) {
  std::vector<std::string> out;
  for (auto const& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file with a second hard link was rewritten in place: a writer killed at its first write left
// it at 0 bytes. Now every target gets a new file renamed over it; the other name keeps the old
// content.
TEST(ConfigFileTest, AKilledWriteNeverTearsTheFileAndTheNextWriteSweepsItsLeftover) {
  struct Case {
    std::string_view name;
    bool hard_linked;
  };
  for (Case const& c : {Case{"one name", false}, Case{"hard-linked", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path const target = tmp.path() / "settings.json";
    write_text(target, "{\"model\": \"opus\"}\n", 0640);
    if (c.hard_linked) fs::create_hard_link(target, tmp.path() / "linked.json");
    write_killed_at_first_write(target, "{\n  \"model\": \"m1\"\n}\n");
    // The kill came before the rename, so the target still has its whole old text.
    EXPECT_EQ(read_text(target), "{\"model\": \"opus\"}\n");
    // The dead writer's temporary file stays until the next write, which removes it.
    auto const left = names_in(tmp.path());
    // Temporary files sit beside the target and are named after it: a dot, the file name, then the
    // marker and a suffix that the tests below fill with a process id.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](auto const& n) { return n.starts_with(".settings.json.quorix-tmp-"); }),
              1);
    ASSERT_TRUE(write_config_file(target, "{}\n"));
    EXPECT_EQ(read_text(target), "{}\n");
    // The mode survives although the file now at this path is a new one.
    EXPECT_EQ(mode_of(target), 0640u);
    if (c.hard_linked) {
      EXPECT_EQ(read_text(tmp.path() / "linked.json"), "{\"model\": \"opus\"}\n");
      EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"linked.json", "settings.json"}));
    } else {
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
    }
  }
}

// A leftover whose writer still runs is not touched.
TEST(ConfigFileTest, ALiveWritersTemporaryFileStays) {
  TempDir tmp;
  // The parent of the test process is alive during the test and is not the writer itself, so its
  // pid stands for another running writer.
  fs::path const live = tmp.path() / (".s.json.quorix-tmp-" + std::to_string(::getppid()));
  write_text(live, "in flight");
  // The sweep is bound to the target's own name: writing `s.json` must leave this file alone,
  // whether or not its pid is in use.
  write_text(tmp.path() / ".other.json.quorix-tmp-999999999", "not this target's");
  ASSERT_TRUE(write_config_file(tmp.path() / "s.json", "x"));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(tmp.path() / ".other.json.quorix-tmp-999999999"));
}

TEST(ConfigFileTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(tmp.path() / "target" / "child");
  // A rename cannot put a regular file over a folder, so the write fails at its last step, when
  // the temporary file already exists. The single entry counted below shows that it was cleaned
  // up.
  auto r = write_file_replacing(tmp.path() / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not write ")) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "target" / "child"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ConfigFileTest, TemporaryNamesAreNeverFollowed) {
  TempDir tmp;
  write_text(tmp.path() / "victim", "keep");
  fs::path const target = tmp.path() / "f.json";
  fs::create_symlink(tmp.path() / "victim", tmp.path() / ".f.json.quorix-chat-tmp");
  // This is the name that this very process would use for its temporary file. A writer that opened
  // it without care for links would write into `victim`.
  fs::create_symlink(tmp.path() / "victim", tmp.path() / (".f.json.quorix-tmp-" + std::to_string(::getpid())));
  ASSERT_TRUE(write_file_replacing(target, "a"));
  ASSERT_TRUE(write_config_file(target, "b"));
  EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
  EXPECT_EQ(read_text(target), "b");
}

TEST(JsonKeyPathTest, GetSetRemove) {
  Json doc = Json::object();
  std::vector<JsonKeyPath> created;
  set_value_at_path(doc, env_key_path("ANTHROPIC_BASE_URL"), "u", created);
  EXPECT_EQ(doc, Json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"u"}})"));
  ASSERT_EQ(created.size(), 1u);
  // `created` lists the containers that had to be made on the way, here `env`, and not the value
  // that was set.
  EXPECT_EQ(created[0], json_key_path({"env"}));
  set_value_at_path(doc, env_key_path("B"), "v", created);
  EXPECT_EQ(created.size(), 1u);  // recorded once

  // A string in the way becomes [null], then [v].
  Json d2 = Json{{"models", "a string"}};
  std::vector<JsonKeyPath> c2;
  // The first segment is a plain key; the second picks the array element whose "id" is "a".
  JsonKeyPath const sel{Json("models"), id_selector("a")};
  Json const v{{"id", "a"}, {"x", 1}};
  set_value_at_path(d2, sel, v, c2);
  EXPECT_EQ(d2["models"], Json::array({v}));
  // `models` counts as created although a string stood there, since that value was replaced by an
  // array.
  EXPECT_EQ(c2, std::vector<JsonKeyPath>{json_key_path({"models"})});
  EXPECT_EQ(*json_value_at_path(d2, sel), v);
  EXPECT_TRUE(path_ends_with_id_selector(sel));
  EXPECT_FALSE(path_ends_with_id_selector(json_key_path({"models"})));

  // The root's own type never changes; other segment kinds match nothing.
  Json arr = Json::array();
  // A key cannot be applied to an array root, so the call changes nothing instead of turning the
  // root into an object.
  set_value_at_path(arr, json_key_path({"k"}), 1, c2);
  EXPECT_EQ(arr, Json::array());
  EXPECT_EQ(json_value_at_path(d2, {Json(3)}), nullptr);
  // An empty path leads to the document itself, the same object and not a copy.
  EXPECT_EQ(json_value_at_path(d2, {}), &d2);

  // A selector removes every match and keeps the others in order.
  Json d3 = Json::parse(R"({"l":[{"id":"a","n":1},{"id":"b"},{"id":"a","n":2},{"id":"c"}]})");
  remove_value_at_path(d3, {Json("l"), id_selector("a")});
  EXPECT_EQ(d3, Json::parse(R"({"l":[{"id":"b"},{"id":"c"}]})"));
  // Removing an absent path is a no-op and creates no parents on the way.
  remove_value_at_path(d3, json_key_path({"absent", "x"}));
  remove_value_at_path(d3, json_key_path({"absent"}));
  EXPECT_EQ(d3, Json::parse(R"({"l":[{"id":"b"},{"id":"c"}]})"));
}

TEST(JsonTextTest, PrettyFormAndParseErrors) {
  auto doc = parse_json_text(R"({"b":1,"a":{"d":[1,2],"c":null}})");
  ASSERT_TRUE(doc);
  // Keys come out sorted at each level, whatever their order in the input: `b` was given first and
  // is printed last.
  EXPECT_EQ(pretty_json(*doc),
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1\n}\n");
  auto bad = parse_json_text("{\"sk-secret\": tru}");
  ASSERT_FALSE(bad);
  // The error gives the place but not the text around it, as a config file may hold a key that
  // must not reach a message or log.
  EXPECT_EQ(bad.error().find("sk-secret"), std::string::npos) << bad.error();
  EXPECT_TRUE(bad.error().starts_with("syntax error at line 1 column")) << bad.error();
  EXPECT_EQ(parse_json_text(std::string(1000, '[')).error().substr(0, 16), "nesting too deep");
  // With a duplicate key the last value wins.
  EXPECT_EQ(parse_json_text(R"({"a":1,"a":2})").value()["a"], 2);
}

TEST(YamlTest, OneDocumentAndListText) {
  EXPECT_TRUE(parse_yaml_documents("a: 1\n"));
  // Exactly one document is accepted: an empty text holds none, and the `---` below starts a
  // second one.
  EXPECT_FALSE(parse_yaml_documents(""));
  EXPECT_FALSE(parse_yaml_documents("a: 1\n---\nb: 2\n"));
  YamlListDocument doc;
  doc.prefix = "# patches\n";
  // An entry holds its value, its source text, a flag that it was changed and the text that
  // follows it. The first is unchanged and is written from its source, odd spacing and comment
  // included; the second is changed, so its value `remove` is written and the old `op: x` is
  // ignored.
  doc.entries.push_back({YAML::Load("{op: add}"), std::string("- op:   add   # kept\n"), false, "\n"});
  doc.entries.push_back({YAML::Load("op: remove"), std::string("- op: x\n"), true, ""});
  auto text = yaml_list_to_text(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# patches\n- op:   add   # kept\n\n- op: remove\n");
  YamlListDocument empty;
  // An empty list is written as `[]`, as an empty text would no longer read back as a list.
  EXPECT_EQ(yaml_list_to_text(empty).value(), "[]\n");
}

}  // namespace
}  // namespace qc::agents
