/*
 * Checks the generated fixture tables against the files they were built from, and the perfect-hash
 * builder against the slot function used at run time. The table tests read testdata/dist from the
 * source tree, so the embedded fixture and that directory have to change together. The builder
 * tests make their own keys and need no files. The last test covers the choice of content type by
 * extension.
 */
#include "core/app_context/asset_table.h"

#include "core/app_context/perfect_hash.h"
#include "embedded/fixture_assets.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qc::app_context {
namespace {

namespace fs = std::filesystem;

fs::path fixture_dist() { return fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "dist"; }

// Binary mode keeps line endings as they are on disk, which the byte comparison and the digests
// need. A file that cannot be opened reads as an empty string.
std::string read(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text_of(std::span<unsigned char const> bytes) {
  return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// Builds the expected value independently of the generator. The result has 53 characters: 8 for
// the opening quote and "sha256-", 44 for the Base64 of 32 bytes, and 1 for the closing quote.
std::string sha256_source(std::string const& bytes) {
  auto const d = utils::sha256(bytes);
  return "'sha256-" + utils::base64_encode(std::string_view(reinterpret_cast<char const*>(d.data()), d.size())) + "'";
}

TEST(EmbeddedTableTest, EveryFileOfTheDistIsFoundWithItsExactBytes) {
  AssetSet const& set = embedded::fixture_assets();
  std::size_t files = 0;
  for (auto const& e : fs::recursive_directory_iterator(fixture_dist())) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The generic form uses forward slashes on every platform, as the table keys do.
    std::string const key = "/" + fs::relative(e.path(), fixture_dist()).generic_string();
    SCOPED_TRACE(key);
    // Uses the exact find, because lookup_asset would hide a missing file behind the entry
    // document.
    FileEntry const* found = set.files.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key(), key);
    EXPECT_EQ(text_of(found->data()), read(e.path()));
  }
  // The loop proves that each file has an entry; equal counts also rule out entries without a
  // file.
  EXPECT_EQ(set.files.entries.size(), files);
  EXPECT_EQ(set.files.displacements.size(), displacement_count_for(files));
}

TEST(EmbeddedTableTest, KeysAreExactPathsAndTheLookupFallsBackToTheEntryDocument) {
  AssetSet const& set = embedded::fixture_assets();
  EXPECT_NE(set.files.find("/index.html"), nullptr);
  EXPECT_EQ(set.files.find("index.html"), nullptr) << "no leading slash: not a key";
  EXPECT_EQ(set.files.find("/INDEX.html"), nullptr);
  EXPECT_EQ(set.files.find(""), nullptr);

  struct Case {
    std::string_view path;
    std::string_view served;
  };
  // The last path has an explicit length of 14: the 12 bytes of "/assets/a.js", a NUL and an "x".
  // Code that stopped at the NUL would wrongly serve the script.
  Case const cases[] = {
      {"/assets/a.js", "/assets/a.js"},
      {"/about", "/about.html"},             // "<path>.html"
      {"/docs", "/docs/index.html"},         // "<path>/index.html"
      {"/docs/", "/index.html"},             // "/docs/.html" and "/docs//index.html" do not exist
      {"/settings/general", "/index.html"},  // a client-side route
      {"index.html", "/index.html"},
      {"", "/index.html"},
      {std::string_view("/assets/a.js\0x", 14), "/index.html"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    auto const a = lookup_asset(set, c.path);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->key, c.served);
  }
  // A path longer than any key cannot be retried with suffixes but still gets the entry document.
  EXPECT_EQ(lookup_asset(set, std::string(5000, 'a'))->key, "/index.html");
}

TEST(EmbeddedTableTest, ASetWithoutEntryDocumentRefusesUnknownPaths) {
  // A default set has no entries and no displacements, so each probe must return null before it
  // reaches a modulo by zero.
  AssetSet empty;
  EXPECT_FALSE(lookup_asset(empty, "/x").has_value());
  EXPECT_EQ(asset_not_found_text("/x"), "asset not found: /x");
}

TEST(EmbeddedTableTest, ScriptHashesCoverEveryScriptOnceInUpperCasedPathOrder) {
  AssetSet const& set = embedded::fixture_assets();
  // Upper-cased, "_" sorts after every letter: a.js, B.js, _x.js (byte order would put B first).
  std::vector<std::string> expected;
  for (char const* name : {"a.js", "B.js", "_x.js"})
    expected.push_back(sha256_source(read(fixture_dist() / "assets" / name)));
  std::vector<std::string> got;
  for (ScriptHash const& h : set.script_hashes) {
    EXPECT_EQ(h.kind, "script");
    EXPECT_EQ(h.text.size(), 53u);
    got.emplace_back(h.text);
  }
  // Comparing whole vectors checks order, omissions and repeats at once.
  EXPECT_EQ(got, expected);
}

TEST(EmbeddedTableTest, EachDocumentListsTheHashesOfItsInlineScripts) {
  AssetSet const& set = embedded::fixture_assets();
  DocumentEntry const* index = set.documents.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->inline_hashes().empty());
  DocumentEntry const* docs = set.documents.find("/docs/index.html");
  ASSERT_NE(docs, nullptr);
  ASSERT_EQ(docs->inline_hashes().size(), 1u);
  // The digest covers exactly the text of the script, so a change of whitespace in the fixture's
  // inline script changes the expected hash.
  EXPECT_EQ(docs->inline_hashes()[0], sha256_source("window.inline = 1;"));
  EXPECT_EQ(set.documents.find("/assets/a.js"), nullptr);
  EXPECT_EQ(set.documents.key, set.files.key) << "both maps share the hash key";
}

// Slots are below n, so n distinct ones fill the table without gaps. Comparing with slot_of ties
// the builder's layout to what phf_slot computes at lookup.
TEST(PerfectHashTest, EveryKeyLandsOnItsOwnSlotForManySizes) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 31u, 676u, 2000u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
    auto plan = build_perfect_hash(keys);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->displacements.size(), displacement_count_for(n));
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t const slot = phf_slot(plan->key, plan->displacements, n, keys[i]);
      EXPECT_EQ(slot, plan->slot_of[i]);
      slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), n);
    // The same keys give the same plan.
    EXPECT_EQ(build_perfect_hash(keys)->key, plan->key);
  }
  // That is about five keys for each displacement pair.
  EXPECT_EQ(displacement_count_for(676), 136u);
  // With one entry any slot is taken modulo 1 and gives 0, so no displacement has to be searched
  // for.
  EXPECT_EQ(build_perfect_hash(std::vector<std::string>{"/index.html"})->displacements[0].d1, 0u);
}

// Equal keys hash alike under every map key and displacement, so no plan can separate them. The
// error has to name the repeated key.
TEST(PerfectHashTest, DuplicateKeysAreRefused) {
  std::vector<std::string> keys{"/a", "/b", "/a"};
  auto plan = build_perfect_hash(keys);
  ASSERT_FALSE(plan.has_value());
  EXPECT_NE(plan.error().find("/a"), std::string::npos);
}

TEST(ContentTypeTest, ServedFilesGetTheirTypes) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // The cases include an upper-case extension, a double extension where the last one decides, and
  // a name without any extension.
  Case const cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Br28x4aX.js", "text/javascript; charset=utf-8"},
      {"/assets/x.CSS", "text/css; charset=utf-8"},
      {"/fonts/inter/Inter.ttf", "font/ttf"},
      {"/a.woff2", "font/woff2"},
      {"/seed-catalog.json.gz", "application/gzip"},
      {"/images/logo.svg", "image/svg+xml"},
      {"/images/onboarding/intro.mp4", "video/mp4"},
      {"/x.webp", "image/webp"},
      {"/noext", "application/octet-stream"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
  EXPECT_TRUE(is_html_path("/docs/index.html"));
  EXPECT_FALSE(is_html_path("/index.html.gz"));
}

}  // namespace
}  // namespace qc::app_context
