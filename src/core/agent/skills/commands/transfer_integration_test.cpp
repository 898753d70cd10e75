#include "core/agent/skills/commands/transfer.h"

#include "core/agent/skills/commands/editing.h"
#include "core/agent/skills/commands/test_support.h"
#include "core/agent/skills/commands/zip_format.h"
#include "testing/zip-crafter/zip_crafter.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <regex>

namespace qc::agent::skills {
namespace {

using namespace testing;
using std::chrono::system_clock;
using testing_zip::CraftedEntry;

// 2024-06-01 12:30:46 UTC.
system_clock::time_point const kExportTime = system_clock::from_time_t(1717245046);

std::string run(std::vector<std::string> argv) {
  auto r = utils::run_capture(std::move(argv), std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes + r->stdout_bytes : r.error().message);
  return r ? r->stdout_bytes : std::string();
}

CraftedEntry file(std::string name, std::string data) {
  CraftedEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

CraftedEntry folder(std::string name) {
  CraftedEntry e;
  e.name = std::move(name);
  e.unix_mode = 040755;
  e.deflate = false;
  return e;
}

std::string const kManifest = skill_md("crafted");

class SkillTransferTest : public ::testing::Test, public DataFolder {
 protected:
  void SetUp() override {
    fs::create_directories(outside());
    fs::create_directories(root());
  }

  // A skill folder with what an export must handle.
  void build_skill() {
    write_text(root() / "travel" / "SKILL.md", skill_md("travel", "requires_scripts: [run.sh]\n"));
    write_text(root() / "travel" / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
    write_text(root() / "travel" / "a" / "b" / "c.txt", "deep");
    write_text(root() / "travel" / ".hidden", "dot file");
    write_text(root() / "travel" / "Z.txt", "upper first");
    write_text(root() / "travel" / "caf\xC3\xA9.txt", "non-ASCII name");
    std::string binary;
    for (int i = 0; i < 70'000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xFF));
    write_text(root() / "travel" / "data.bin", binary);
    fs::create_directories(root() / "travel" / "empty");
  }

  fs::path archive(std::string_view name) const { return outside() / std::string(name); }

  // The failed import left nothing: no skill folder, nothing beside the data folder's root.
  void expect_nothing_written(std::set<std::string> const& outside_before) {
    EXPECT_EQ(tree(data()), (std::set<std::string>{"agent-skills/"}));
    EXPECT_EQ(tree(outside()), outside_before);
  }
};

TEST_F(SkillTransferTest, ExportFormAsZipinfoAndPythonRead) {
  build_skill();
  fs::path const target = archive("travel.SKILL");
  ASSERT_TRUE(agent_export_skill(data(), "travel", target, kExportTime));
  std::string const listing = run({"env", "LC_ALL=C.UTF-8", "zipinfo", target.string()});
  // Depth first, byte order in each folder, no folder entries, the empty folder left out.
  std::vector<std::string> names;
  std::regex const line(R"(^(\S+)\s+3\.0 unx\s+(\d+) \S\S defN 24-Jun-01 12:30 (.+)$)");
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    EXPECT_EQ(m[1], "-rw-r--r--") << l;
    names.push_back(m[3]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "SKILL.md", "Z.txt", "a/b/c.txt", "caf\xC3\xA9.txt", "data.bin",
                                             "scripts/run.sh"}))
      << listing;
  std::string const verbose = run({"env", "LC_ALL=C.UTF-8", "zipinfo", "-v", target.string()});
  EXPECT_EQ(verbose.find("zip64"), std::string::npos) << "no ZIP64 records";
  EXPECT_EQ(verbose.find("extended local header:                          yes"), std::string::npos);
  EXPECT_NE(verbose.find("file last modified on (DOS date/time):          2024 Jun 1 12:30:46"), std::string::npos);
  EXPECT_EQ(run({"unzip", "-tq", target.string()}).find("No errors detected"), 0u);
  // General-purpose bit 11 only on the non-ASCII name.
  std::string const flags =
      run({"python3", "-c",
           "import sys, zipfile\n"
           "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
           "    print(i.filename, i.flag_bits & 0x800, i.compress_type, oct(i.external_attr >> 16))\n",
           target.string()});
  EXPECT_EQ(flags,
            ".hidden 0 8 0o100644\nSKILL.md 0 8 0o100644\nZ.txt 0 8 0o100644\na/b/c.txt 0 8 0o100644\n"
            "caf\xC3\xA9.txt 2048 8 0o100644\ndata.bin 0 8 0o100644\nscripts/run.sh 0 8 0o100644\n");
}

TEST_F(SkillTransferTest, ExportThenImportGivesTheSameFolder) {
  build_skill();
  write_text(root() / ".disabled.json", R"({"disabled":["travel"]})");
  fs::path const target = archive("travel.skill");
  write_text(target, "an older archive");
  ASSERT_TRUE(agent_export_skill(data(), "travel", target, kExportTime));
  EXPECT_EQ(tree(outside()), (std::set<std::string>{"travel.skill"})) << "the temporary file is gone";

  auto before = tree(root() / "travel");
  before.erase("empty/");
  std::map<std::string, std::string> contents;
  for (auto const& p : before)
    if (!p.ends_with("/")) contents[p] = read_text(root() / "travel" / p);
  ASSERT_TRUE(agent_delete_skill(data(), "travel"));
  auto imported = agent_import_skill(data(), target);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->entry.name, "travel");
  EXPECT_FALSE(imported->entry.enabled) << "the name is still in .disabled.json";
  EXPECT_FALSE(imported->entry.reserved);
  EXPECT_EQ(tree(root() / "travel"), before);
  for (auto const& [p, text] : contents) EXPECT_EQ(read_text(root() / "travel" / p), text) << p;
}

TEST_F(SkillTransferTest, ExportRefusalsLeaveNoFile) {
  build_skill();
  write_text(root() / "linked" / "SKILL.md", skill_md("linked"));
  fs::create_symlink(outside(), root() / "linked" / "out");
  write_text(root() / "broken" / "SKILL.md", "nothing");
  write_text(root() / "shipped" / "SKILL.md", skill_md("shipped"));
  write_text(root() / ".bundled.json", R"(["shipped"])");
  struct Case {
    std::string_view name;
    std::string skill;
    fs::path target;
    std::string error;
  };
  Case const cases[] = {
      {"zip extension", "travel", archive("t.zip"), "Exported skills must use the .skill extension"},
      {"no extension", "travel", archive("skill"), "Exported skills must use the .skill extension"},
      {"missing folder", "travel", outside() / "nope" / "t.skill", "Skill export destination directory does not exist"},
      {"link inside", "linked", archive("l.skill"),
       "Exported skills must not contain symbolic links: " + (fs::canonical(root()) / "linked" / "out").string()},
      {"issue", "broken", archive("b.skill"), "Skill `broken` was not found or is invalid"},
      {"unknown", "nope", archive("n.skill"), "Skill `nope` was not found or is invalid"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent_export_skill(data(), c.skill, c.target, kExportTime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(tree(outside()).empty());
  }
  // A built-in skill can be exported.
  EXPECT_TRUE(agent_export_skill(data(), "shipped", archive("s.skill"), kExportTime));
}

TEST(DosDateTimeTest, TimesAndTheClamp) {
  struct Case {
    std::string_view name;
    std::time_t when;
    std::uint16_t time;
    std::uint16_t date;
  };
  Case const cases[] = {
      {"export time", 1717245046, (12 << 11) | (30 << 5) | 23, ((2024 - 1980) << 9) | (6 << 5) | 1},
      {"first second of 1980", 315532800, 0, (1 << 5) | 1},
      {"1979", 315532799, 0, (1 << 5) | 1},
      {"the epoch", 0, 0, (1 << 5) | 1},
      {"2108", 4354819200, 0, (1 << 5) | 1},
      {"last day of 2107", 4354732800, 0, (127 << 9) | (12 << 5) | 31},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DosDateTime const d = dos_date_time(system_clock::from_time_t(c.when));
    EXPECT_EQ(d.time, c.time);
    EXPECT_EQ(d.date, c.date);
  }
}

TEST(ArchiveEntryComponentsTest, NormalisedNames) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::optional<V> parts;
  };
  Case const cases[] = {
      {"SKILL.md", V{"SKILL.md"}},
      {"top/./scripts//run.sh", V{"top", "scripts", "run.sh"}},
      {"top\\scripts\\run.sh", V{"top", "scripts", "run.sh"}},
      {"top/../other/x", V{"other", "x"}},
      {"a/..", V{}},
      {"dir/", V{"dir"}},
      {"../x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\..\\x", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(archive_entry_components(c.name), c.parts);
  }
}

// Crafted archives: each is refused with its text, and nothing is left.
TEST_F(SkillTransferTest, CraftedArchivesAreRefused) {
  std::string const big_manifest = kManifest + std::string(kMaxImportedBytes + 1 - kManifest.size(), 'x');
  auto many = [](std::size_t files, std::size_t folders) {
    std::vector<CraftedEntry> v{file("top/SKILL.md", kManifest)};
    for (std::size_t i = 0; i < folders; ++i) v.push_back(folder("top/d" + std::to_string(i) + "/"));
    for (std::size_t i = 1; i < files; ++i) v.push_back(file("top/f" + std::to_string(i), "x"));
    return v;
  };
  CraftedEntry link = file("top/link", "../../outside");
  link.unix_mode = 0120777;
  link.deflate = false;
  CraftedEntry short_size = file("top/big.txt", std::string(1000, 'A'));
  short_size.declared_size = 10;
  CraftedEntry long_size = file("top/small.txt", std::string(10, 'A'));
  long_size.declared_size = 1000;
  CraftedEntry big = file("top/big.bin", std::string(kMaxImportedBytes - kManifest.size() + 1, 'B'));

  struct Case {
    std::string_view name;
    std::vector<CraftedEntry> entries;
    std::string error;  // a trailing "*" matches any rest
  };
  std::vector<Case> const cases = {
      {"two manifests",
       {file("a/SKILL.md", kManifest), file("b/SKILL.md", kManifest)},
       "Archive must contain exactly one SKILL.md file"},
      {"lower-case manifest only", {file("skill.md", kManifest)}, "Archive must include a SKILL.md file"},
      {"parent component", {file("SKILL.md", kManifest), file("../x", "x")}, "Archive contains an unsafe path"},
      {"absolute", {file("SKILL.md", kManifest), file("/x", "x")}, "Archive contains an unsafe path"},
      {"climbing", {file("SKILL.md", kManifest), file("a/../../x", "x")}, "Archive contains an unsafe path"},
      {"backslashes", {file("SKILL.md", kManifest), file("..\\..\\x", "x")}, "Archive contains an unsafe path"},
      {"drive", {file("SKILL.md", kManifest), file("C:/x", "x")}, "Archive contains an unsafe path"},
      {"NUL",
       {file("top/SKILL.md", kManifest), file(std::string("top/a\0../../x", 13), "x")},
       "Archive contains an unsafe path"},
      {"unsafe beside the skill",
       {file("top/SKILL.md", kManifest), file("readme/../../x", "x")},
       "Archive contains an unsafe path"},
      {"symbolic link",
       {file("top/SKILL.md", kManifest), link},
       "Uploaded skills must not contain symbolic links: top/link"},
      {"257 files", many(257, 0), "Imported skill exceeds the limit of 256 files or 10 MiB"},
      {"513 entries", many(256, 257), "Imported skill exceeds the limit of 512 files and directories"},
      {"10 MiB and one byte",
       {file("top/SKILL.md", kManifest), big},
       "Imported skill exceeds the limit of 256 files or 10 MiB"},
      {"short declared size",
       {file("top/SKILL.md", kManifest), short_size},
       "Failed to extract imported skill file: *"},
      {"long declared size", {file("top/SKILL.md", kManifest), long_size}, "Failed to extract imported skill file: *"},
      {"10 MiB and one byte of manifest",
       {file("top/SKILL.md", big_manifest)},
       "Uploaded skill exceeds the limit of 10 MiB"},
      {"file under a file",
       {file("top/SKILL.md", kManifest), file("top/a", "x"), file("top/a/b", "y")},
       "Failed to create imported skill directory: *"},
      {"not a manifest",
       {file("SKILL.md", "no front matter")},
       "SKILL.md must start with YAML frontmatter delimited by ---"},
  };
  write_text(outside() / "keep", "k");
  auto const outside_before = tree(outside());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const zip = data().parent_path() / "crafted.zip";
    testing_zip::write_crafted_zip(zip, c.entries);
    auto r = agent_import_skill(data(), zip);
    ASSERT_FALSE(r);
    if (c.error.ends_with("*"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    fs::remove(zip);
    expect_nothing_written(outside_before);
  }
}

TEST_F(SkillTransferTest, CraftedArchivesAtTheLimitsImport) {
  auto many = [](std::size_t files, std::size_t folders) {
    std::vector<CraftedEntry> v{file("top/SKILL.md", kManifest)};
    for (std::size_t i = 0; i < folders; ++i) v.push_back(folder("top/d" + std::to_string(i) + "/"));
    for (std::size_t i = 1; i < files; ++i) v.push_back(file("top/f" + std::to_string(i), "x"));
    return v;
  };
  struct Case {
    std::string_view name;
    std::vector<CraftedEntry> entries;
    std::size_t paths;  // files and folders in the new skill
  };
  std::vector<Case> const cases = {
      {"256 files", many(256, 0), 256},
      {"512 entries", many(256, 256), 512},
      {"exactly 10 MiB",
       {file("top/SKILL.md", kManifest), file("top/big.bin", std::string(kMaxImportedBytes - kManifest.size(), 'B'))},
       2},
      {"outside the top, by its normalised name",
       {file("top/SKILL.md", kManifest), file("top/../other/x", "x"), file("README", "r"),
        file("top/scripts/run.sh", "s")},
       3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const zip = outside() / "ok.zip";
    testing_zip::write_crafted_zip(zip, c.entries);
    auto r = agent_import_skill(data(), zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entry.name, "crafted");
    EXPECT_EQ(tree(root() / "crafted").size(), c.paths);
    EXPECT_EQ(tree(data()).count("agent-skills/other/"), 0u);
    ASSERT_TRUE(agent_delete_skill(data(), "crafted"));
    fs::remove(zip);
  }
  // The last case kept only what lies below the top, without the top folder itself.
  testing_zip::write_crafted_zip(outside() / "ok.skill", cases.back().entries);
  ASSERT_TRUE(agent_import_skill(data(), outside() / "ok.skill"));
  EXPECT_EQ(tree(root() / "crafted"), (std::set<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(read_text(root() / "crafted" / "scripts" / "run.sh"), "s");
}

TEST_F(SkillTransferTest, FolderImport) {
  fs::path const src = outside() / "any-folder-name";
  write_text(src / "SKILL.md", skill_md("from-folder"));
  write_text(src / "scripts" / "run.sh", "echo\n");
  fs::create_directories(src / "empty");
  auto r = agent_import_skill(data(), src);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entry.name, "from-folder") << "the name comes from the manifest";
  EXPECT_EQ(tree(root() / "from-folder"), (std::set<std::string>{"SKILL.md", "empty/", "scripts/", "scripts/run.sh"}));

  auto again = agent_import_skill(data(), src);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A skill named `from-folder` already exists");
}

TEST_F(SkillTransferTest, FolderImportRefusals) {
  auto with_files = [&](std::string const& name, std::size_t files, std::size_t folders, std::uint64_t bytes = 0) {
    fs::path const src = outside() / name;
    write_text(src / "SKILL.md", skill_md("from-folder"));
    for (std::size_t i = 0; i < folders; ++i) fs::create_directories(src / ("d" + std::to_string(i)));
    for (std::size_t i = 1; i < files; ++i) write_text(src / ("f" + std::to_string(i)), "x");
    if (bytes > 0) write_text(src / "big", std::string(bytes, 'b'));
    return src;
  };
  fs::path const linked = with_files("linked", 1, 0);
  fs::create_symlink("/etc", linked / "etc");
  fs::path const md_link = outside() / "md-link";
  fs::create_directories(md_link);
  fs::create_symlink(linked / "SKILL.md", md_link / "SKILL.md");
  fs::path const md_dir = outside() / "md-dir";
  fs::create_directories(md_dir / "SKILL.md");
  fs::create_directories(outside() / "no-manifest");
  std::size_t const manifest_bytes = skill_md("from-folder").size();

  struct Case {
    std::string_view name;
    fs::path source;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"no manifest", outside() / "no-manifest", "The selected folder must contain a SKILL.md file"},
      {"manifest is a link", md_link, "Imported SKILL.md must be a regular file, not a symbolic link"},
      {"manifest is a folder", md_dir, "Imported SKILL.md must be a regular file, not a symbolic link"},
      {"link inside", linked, "Imported skills must not contain symbolic links: " + (linked / "etc").string()},
      {"257 files", with_files("many", 257, 0), "Imported skill exceeds the limit of 256 files or 10 MiB"},
      {"513 entries", with_files("entries", 256, 257), "Imported skill exceeds the limit of 512 files and directories"},
      {"10 MiB and one byte", with_files("big", 1, 0, kMaxImportedBytes - manifest_bytes + 1),
       "Imported skill exceeds the limit of 256 files or 10 MiB"},
      {"missing", outside() / "nope", "Failed to resolve the selected skill: *"},
  };
  auto const outside_before = tree(outside());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent_import_skill(data(), c.source);
    ASSERT_FALSE(r);
    if (c.error.ends_with("*"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(root()), std::set<std::string>{});
  }
  EXPECT_EQ(tree(outside()), outside_before) << "the sources are unchanged";

  // At the limits.
  for (fs::path const& ok : {with_files("ok-256", 256, 0), with_files("ok-512", 256, 256),
                             with_files("ok-bytes", 1, 0, kMaxImportedBytes - manifest_bytes)}) {
    SCOPED_TRACE(ok.string());
    auto r = agent_import_skill(data(), ok);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(agent_delete_skill(data(), "from-folder"));
  }
}

TEST_F(SkillTransferTest, TheSkillsRootAndTheDataFolderCannotBeImported) {
  write_text(root() / "one" / "SKILL.md", skill_md("one"));
  auto const before = tree(data());
  auto r = agent_import_skill(data(), root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The selected folder must contain a SKILL.md file");
  // With a manifest in it, the new folder would lie inside the source.
  write_text(root() / "SKILL.md", skill_md("rooted"));
  write_text(data() / "SKILL.md", skill_md("whole"));
  for (fs::path const& source : {root(), data()}) {
    SCOPED_TRACE(source.string());
    auto refused = agent_import_skill(data(), source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The Agent skills root cannot be imported as a skill");
  }
  auto after = tree(data());
  after.erase("SKILL.md");
  after.erase("agent-skills/SKILL.md");
  EXPECT_EQ(after, before);
}

TEST_F(SkillTransferTest, MarkdownImport) {
  write_text(outside() / "Notes.MD", "---\r\nname: from-md\r\ndescription: d\r\n---\r\nLine\r\n");
  auto r = agent_import_skill(data(), outside() / "Notes.MD");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(root() / "from-md" / "SKILL.md"), "---\r\nname: from-md\r\ndescription: d\r\n---\r\nLine\r\n")
      << "stored unchanged";
  EXPECT_EQ(r->body, "Line\n");

  std::string big = skill_md("too-big");
  big += std::string(kMaxImportedBytes + 1 - big.size(), 'x');
  write_text(outside() / "big.md", big);
  write_text(outside() / "notes.txt", skill_md("txt"));
  write_text(outside() / "bad.md", "no front matter");
  struct Case {
    std::string_view name;
    fs::path source;
    std::string error;
  };
  Case const cases[] = {
      {"10 MiB and one byte", outside() / "big.md", "Uploaded skill exceeds the limit of 10 MiB"},
      {"other extension", outside() / "notes.txt", "Upload a .md, .zip, or .skill file"},
      {"not a manifest", outside() / "bad.md", "SKILL.md must start with YAML frontmatter delimited by ---"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = agent_import_skill(data(), c.source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  write_text(outside() / "fake.skill", "not a zip at all, just text that is long enough");
  auto fake = agent_import_skill(data(), outside() / "fake.skill");
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().starts_with("Uploaded skill is not a valid ZIP archive: ")) << fake.error();
  EXPECT_EQ(tree(root()), (std::set<std::string>{"from-md/", "from-md/SKILL.md"}));
}

}  // namespace
}  // namespace qc::agent::skills
