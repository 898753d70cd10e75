/*
 * Exercises the upstream scheme from plain names up to whole decisions. Build numbers, ranking,
 * name mapping and keywords are checked first, then the selection, migration, setting, list and
 * update functions that take the scheme, and last the GPU features and the JSON records. Calls
 * that need a scheme share the one reference S. Log lines are read through a shared LogCapture,
 * which is cleared before the call whose lines are counted, so earlier output does not add to the
 * count.
 */
#include "plugins/llamacpp-upstream/backend.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qc::llamacpp {
namespace {

// Initialised at namespace scope, normally before main runs, so upstream_scheme() must return a
// usable scheme without needing a namespace-scope object of another source file to be constructed
// first.
Scheme const& S = upstream_scheme();
using testing::LogCapture;

// The default order of 0 matches what backend_info_from_json gives a record without that key.
BackendInfo B(std::string v, std::string b, std::uint32_t order = 0) { return {std::move(v), std::move(b), order}; }

TEST(UpstreamNamesTest, BuildNumbers) {
  struct Case {
    std::string_view version;
    std::optional<std::uint32_t> build;
  };
  // 4294967295 is the largest unsigned 32-bit value; one more must give nothing instead of
  // wrapping to 0. The "b+1" row holds the digits-only rule, which a parser that accepts a sign
  // would break.
  for (Case const& c : std::vector<Case>{{"b6000", 6000},
                                         {"6000", std::nullopt},
                                         {"b6000-x", std::nullopt},
                                         {"b", std::nullopt},
                                         {"b4294967295", 4294967295u},
                                         {"b4294967296", std::nullopt},
                                         {"b+1", std::nullopt},
                                         {"latest", std::nullopt}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(parse_backend_build_number(c.version), c.build);
  }
}

TEST(UpstreamNamesTest, RankingPairs) {
  struct Case {
    std::string_view name;
    BackendInfo first, second;  // first ranks before second
  };
  // Together the rows fix which step outranks which. A build number decides first, and a version
  // without one, such as "latest", loses to one that has it. Without builds, Windows names compare
  // the version's digits, so v7 beats v6 even though v6 has order 9. Other names go on to the
  // order, so there v6 with order 9 beats v7 with order 0. Version bytes (larger first) and names
  // (smaller first) settle what is left.
  for (Case const& c : std::vector<Case>{
           {"larger build first", B("b6000", "win-cpu-x64"), B("b5999", "win-vulkan-x64")},
           {"a build beats none", B("b6000", "win-cpu-x64"), B("latest", "win-cpu-x64")},
           {"same version and order: smaller name", B("b6000", "win-cpu-x64"), B("b6000", "win-vulkan-x64")},
           {"higher order first whatever the names", B("b6000", "win-vulkan-x64", 2), B("b6000", "win-cpu-x64", 1)},
           {"windows digits decide without build", B("v7", "win-cpu-x64"), B("v6", "win-cpu-x64", 9)},
           {"non-windows names skip the digits", B("v6", "linux-cpu-x64", 9), B("v7", "linux-cpu-x64")},
           {"version bytes larger first", B("vb", "x"), B("va", "x")},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_backend_entries(c.first, c.second), std::strong_ordering::less);
    // The swapped call must give the exact mirror; a comparison that answers less both ways would
    // break sorting.
    EXPECT_EQ(compare_backend_entries(c.second, c.first), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_backend_entries(B("b1", "a", 3), B("b1", "a", 3)), std::strong_ordering::equal);
}

// Standard sorting has undefined behaviour when the comparison contradicts itself, so the rules
// are checked over combinations and not just on chosen pairs. The pool has 6 versions, 4 names and
// 2 orders, 48 entries, and mixes versions with and without a build number as well as Windows and
// other names.
TEST(UpstreamNamesTest, RankingIsAStrictWeakOrder) {
  std::vector<BackendInfo> pool;
  for (auto const* v : {"b6000", "b5999", "latest", "v1.2", "b6000-x", "b"})
    for (auto const* b : {"win-cpu-x64", "win-vulkan-x64", "linux-cpu-x64", "macos-arm64"})
      for (std::uint32_t o : {0u, 1u}) pool.push_back(B(v, b, o));
  for (auto const& a : pool)
    for (auto const& b : pool) {
      auto const ab = compare_backend_entries(a, b), ba = compare_backend_entries(b, a);
      // The loops also pair an entry with itself. Then ab and ba are the same value, and the two
      // sides agree only if that value is equal, so this also proves that no entry ranks before
      // itself.
      EXPECT_EQ(ab == std::strong_ordering::less, ba == std::strong_ordering::greater);
      for (auto const& c : pool)
        if (ab < 0 && compare_backend_entries(b, c) < 0) {
          // Transitivity: when a ranks before b and b before c, a must rank before c. Steps that
          // apply only to some names, such as the Windows digits, are where a change could break
          // this.
          EXPECT_TRUE(compare_backend_entries(a, c) < 0);
        }
    }
}

TEST(UpstreamNamesTest, MapUpstreamBackendName) {
  struct Case {
    std::string_view in, out;
  };
  // Old names fold into the current ones. On Windows x64, CUDA 11 and 12 names end at 12.4 and
  // CUDA 13 names at 13.3, while the arm64 names keep their version. The avx variants become the
  // cpu build, "ubuntu" becomes "linux", and extra parts such as "-x" or "-foo" are dropped. Names
  // without a rule come back unchanged, and so does " win-cpu-x64", because the mapping does not
  // trim its input.
  for (Case const& c : std::vector<Case>{
           {"win-cuda-12.2-x64", "win-cuda-12.4-x64"},
           {"win-cuda-cu11.7-x64", "win-cuda-12.4-x64"},
           {"win-cuda-13.1-x64", "win-cuda-13.3-x64"},
           {"win-cuda-13.1-arm64", "win-cuda-13.1-arm64"},
           {"win-cuda-13-arm64", "win-cuda-13-arm64"},
           {"linux-cuda-13-arm64", "linux-cuda-13-arm64"},
           {"win-avx2-x64", "win-cpu-x64"},
           {"win-noavx-x64", "win-cpu-x64"},
           {"ubuntu-vulkan-x64", "linux-vulkan-x64"},
           {"ubuntu-cuda-13.0-arm64", "linux-cuda-13.0-arm64"},
           {"ubuntu-cuda-13-arm64", "linux-cpu-arm64"},
           {"linux-avx2-x64", "linux-cpu-x64"},
           {"avx2-x64", "common_cpus-x64"},
           {"macos-arm64", "macos-arm64"},
           {"win-rocm-x64", "win-rocm-x64"},
           {"win-cu13-x64", "win-cuda-13.3-x64"},
           {"win-vulkan-arm64-x", "win-vulkan-arm64"},
           {"win-something", "win-something"},
           {"ubuntu-x64", "linux-cpu-x64"},
           {"linux-vulkan-foo-arm64", "linux-vulkan-arm64"},
           {" win-cpu-x64", " win-cpu-x64"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(map_upstream_backend_name(c.in), c.out);
  }
}

TEST(UpstreamNamesTest, Keywords) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> keyword;
  };
  // A name can contain several keywords, so the order of the checks decides. "win-noavx-x64" also
  // contains "avx" and "x64" but must give "noavx", and "common_cpus-x64" must not stop at "cpu".
  // CUDA 13 is recognised by its dotted form: "win-cuda-13.3-x64" gives "cuda-cu13", while
  // "win-cuda-13-x64" falls through to "x64". Likewise "cpu" is answered for the Windows name, and
  // "linux-cpu-x64" gives "x64".
  for (Case const& c : std::vector<Case>{{"win-cuda-13-x64", "x64"},
                                         {"win-cuda-13-arm64", "arm64"},
                                         {"win-cuda-13.3-x64", "cuda-cu13"},
                                         {"win-cuda-12.4-x64", "cuda-cu12.4"},
                                         {"win-cuda-cu12.0-x64", "cuda-cu12.0"},
                                         {"win-rocm-x64", "rocm"},
                                         {"hip-radeon", "rocm"},
                                         {"linux-vulkan-x64", "vulkan"},
                                         {"win-opencl-adreno-arm64", "opencl"},
                                         {"win-cpu-x64", "cpu"},
                                         {"common_cpus-x64", "common_cpus"},
                                         {"win-noavx-x64", "noavx"},
                                         {"win-avx-x64", "avx"},
                                         {"linux-cpu-x64", "x64"},
                                         {"foo", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream_backend_type_keyword(c.name), c.keyword);
  }
}

TEST(UpstreamSelectionTest, PrioritizeBackends) {
  // The CUDA entry has the oldest build, 5900 against 6000, so its win shows that the category is
  // weighed before the build number.
  std::vector<BackendInfo> const three{B("b6000", "win-cpu-x64"), B("b6000", "win-vulkan-x64"),
                                       B("b5900", "win-cuda-12.4-x64")};
  // CUDA leads in both preference lists, so the memory flag makes no difference here.
  for (bool gpu : {true, false}) {
    auto r = prioritize_backends(three, gpu, S);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backend_string, "b5900/win-cuda-12.4-x64");
    EXPECT_EQ(r->version, "b5900");
    EXPECT_EQ(r->backend_type, "win-cuda-12.4-x64");
  }
  // Without CUDA the flag decides: with enough GPU memory Vulkan goes first, without it the CPU
  // build does.
  std::vector<BackendInfo> const two{B("b6000", "win-cpu-x64"), B("b6000", "win-vulkan-x64")};
  EXPECT_EQ(prioritize_backends(two, true, S)->backend_type, "win-vulkan-x64");
  EXPECT_EQ(prioritize_backends(two, false, S)->backend_type, "win-cpu-x64");

  // The newer build of one keyword wins in either order.
  std::vector<BackendInfo> v{B("b6000", "win-vulkan-x64"), B("b6100", "win-vulkan-x64")};
  EXPECT_EQ(prioritize_backends(v, true, S)->backend_string, "b6100/win-vulkan-x64");
  std::reverse(v.begin(), v.end());
  EXPECT_EQ(prioritize_backends(v, true, S)->backend_string, "b6100/win-vulkan-x64");

  // noavx ranks after avx.
  EXPECT_EQ(prioritize_backends({B("b1", "win-noavx-y"), B("b1", "win-avx-y")}, true, S)->backend_type, "win-avx-y");
  // Equal entries: the later one is held.
  auto const tie = prioritize_backends({B("b1", "x-foo-avx2", 0), B("b1", "x-foo-avx2", 0)}, true, S);
  EXPECT_EQ(tie->backend_type, "x-foo-avx2");

  LogCapture::get().clear();
  // Neither name has a keyword, so the first entry of the list is taken as it stands. The answer
  // is b1 although b2 is the newer build, which means the fallback does not rank.
  auto const fallback = prioritize_backends({B("b1", "foo"), B("b2", "bar")}, true, S);
  EXPECT_EQ(fallback->backend_string, "b1/foo");
  EXPECT_EQ(LogCapture::get().count("Fallback to: b1/foo"), 1u);
  // An empty list has no first entry to fall back to and gives an error instead.
  EXPECT_EQ(prioritize_backends({}, true, S).error(), "No backends available");

  LogCapture::get().clear();
  (void)prioritize_backends(two, true, S);
  EXPECT_EQ(LogCapture::get().count(
                "[plugin_llamacpp_upstream::backend][INFO] Determined best available backend: b6000/win-vulkan-x64 "
                "(Category: \"vulkan\")"),
            1u);
}

TEST(UpstreamSelectionTest, FindLatestAndMigrate) {
  // "win-cuda-cu12.0-x64" maps to "win-cuda-12.4-x64", so both entries are candidates for that
  // type and the larger build, 6100, wins.
  std::vector<BackendInfo> const list{B("b6000", "win-cuda-cu12.0-x64"), B("b6100", "win-cuda-12.4-x64")};
  EXPECT_EQ(find_latest_version_for_backend(list, "win-cuda-12.4-x64", S), "b6100/win-cuda-12.4-x64");
  EXPECT_EQ(find_latest_version_for_backend(list, "win-vulkan-x64", S), std::nullopt);
  // The entry's own name is answered, not the mapped one.
  EXPECT_EQ(find_latest_version_for_backend({B("b7000", "win-cuda-cu12.0-x64")}, "win-cuda-12.4-x64", S),
            "b7000/win-cuda-cu12.0-x64");

  // This name maps to itself, so there is nothing to migrate, whatever the list holds.
  EXPECT_EQ(should_migrate_backend("win-cpu-x64", list, S), std::nullopt);
  EXPECT_EQ(should_migrate_backend("win-avx2-x64", {B("b1", "win-cpu-x64")}, S), "win-cpu-x64");
  LogCapture::get().clear();
  // The mapped name "win-cpu-x64" is not in the list, so the stored type is kept and a warning
  // tells why. Migrating regardless would select a backend that is not on offer.
  EXPECT_EQ(should_migrate_backend("win-avx2-x64", {B("b1", "win-vulkan-x64")}, S), std::nullopt);
  EXPECT_EQ(
      LogCapture::get().count("[WARN] Migration from 'win-avx2-x64' to 'win-cpu-x64' skipped: New type not available"),
      1u);
}

TEST(UpstreamSelectionTest, HandleSettingUpdate) {
  // The new value maps to "win-cuda-12.4-x64", the type already stored, so the type does not count
  // as updated. Installation is still asked for, because the version and backend are reported
  // separately from the type.
  auto r = handle_setting_update("version_backend", "b6000/win-cuda-cu12.0-x64", std::string("win-cuda-12.4-x64"), S);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->backend_type_updated);
  EXPECT_EQ(r->effective_backend_type, "win-cuda-12.4-x64");
  EXPECT_TRUE(r->needs_backend_installation);
  EXPECT_EQ(r->version, "b6000");
  // The backend keeps the name as it was given; only effective_backend_type carries the mapped
  // one.
  EXPECT_EQ(r->backend, "win-cuda-cu12.0-x64");
  EXPECT_TRUE(
      handle_setting_update("version_backend", "b6000/win-cuda-cu12.0-x64", std::nullopt, S)->backend_type_updated);
  // The BOM and the blanks around the slash are removed from each part, so pasted text still
  // yields names that compare equal.
  auto bom = handle_setting_update("version_backend", "\xEF\xBB\xBF b6000 / win-cpu-x64 ", std::nullopt, S);
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->version, "b6000");
  EXPECT_EQ(bom->backend, "win-cpu-x64");
  struct Bad {
    std::string value, message;
  };
  // Exactly two non-empty parts are accepted. The BOM literal before "a/b/c" is split in two
  // because a hex escape takes in every hex digit that follows, so an adjoining "a" would become
  // part of the last escape. Keep the split when editing that row.
  for (Bad const& b : std::vector<Bad>{{"b6000", "Invalid backend format: b6000"},
                                       {"b6000/", "Invalid backend format: b6000/"},
                                       {"a/b/c", "Invalid backend format: a/b/c"},
                                       // The part count is judged without the BOM, and the message shows it so.
                                       {"\xEF\xBB\xBF"
                                        "a/b/c",
                                        "Invalid backend format: a/b/c"},
                                       // An empty part is reported with the value as received.
                                       {"\xEF\xBB\xBF/x", "Invalid backend format: \xEF\xBB\xBF/x"}}) {
    SCOPED_TRACE(b.value);
    EXPECT_EQ(handle_setting_update("version_backend", b.value, std::nullopt, S).error(), b.message);
  }
  // Another key is not an error and its value is not parsed: "whatever" has no slash, yet the call
  // succeeds. The stored type "x" is not echoed either, so the effective type is null.
  auto other = handle_setting_update("theme", "whatever", std::string("x"), S);
  ASSERT_TRUE(other);
  // Comparing the dumped text also fixes the key order, which ordered_json keeps as inserted, and
  // shows that empty optionals are written as null and not left out.
  EXPECT_EQ(
      to_json(*other).dump(),
      R"({"backend_type_updated":false,"effective_backend_type":null,"needs_backend_installation":false,"version":null,"backend":null})");
}

TEST(UpstreamListsTest, ListSupportedBackends) {
  EXPECT_TRUE(list_supported_backends({}, {}, S).empty());
  // Entries with the same version and backend merge into one that keeps the larger order,
  // whichever side it came from: 0 and 7 give 7, 1 and 0 give 1.
  auto const merged = list_supported_backends({B("b6000", "win-cpu-x64", 0), B("b5000", "win-cpu-x64", 1)},
                                              {B("b6000", "win-cpu-x64", 7), B("b5000", "win-cpu-x64", 0)}, S);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], B("b6000", "win-cpu-x64", 7));  // the local copy's larger order
  EXPECT_EQ(merged[1], B("b5000", "win-cpu-x64", 1));  // the remote copy's larger order stays
  // Duplicates within the remote list merge by the same rule, so 1 and 5 give 5.
  auto const later = list_supported_backends({B("b1", "x", 1), B("b1", "x", 5)}, {}, S);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].order, 5u);
  LogCapture::get().clear();
  (void)list_supported_backends({B("b2", "y", 3)}, {B("b1", "z")}, S);
  // The local entry must not be logged as remote, hence one remote line, while the sorted lines
  // cover the merged list of two.
  EXPECT_EQ(LogCapture::get().count("[list_supported_backends] remote: b2/y order=3"), 1u);
  EXPECT_EQ(LogCapture::get().count("[list_supported_backends] remote:"), 1u);
  EXPECT_EQ(LogCapture::get().count("[list_supported_backends] sorted:"), 2u);
}

TEST(UpstreamListsTest, CheckBackendForUpdates) {
  // The b7000 entry is the newest but is a CPU build. It must not be offered to a CUDA user, so
  // the answer below is b6100.
  std::vector<BackendInfo> const list{B("b6100", "win-cuda-12.4-x64"), B("b5900", "win-cuda-12.4-x64"),
                                      B("b7000", "win-cpu-x64")};
  auto up = check_backend_for_updates("b6000/win-cuda-12.4-x64", list, S);
  ASSERT_TRUE(up);
  EXPECT_EQ(to_json(*up).dump(),
            R"({"update_needed":true,"new_version":"b6100","target_backend":"b6100/win-cuda-12.4-x64"})");
  auto same = check_backend_for_updates("b6100/win-cuda-12.4-x64", list, S);
  EXPECT_EQ(to_json(*same).dump(), R"({"update_needed":false,"new_version":"0","target_backend":null})");
  // An old name for the best build updates to the listed name; a newer current build "updates" to the best listed.
  EXPECT_EQ(check_backend_for_updates("b6100/win-cuda-cu12.0-x64", list, S)->target_backend, "b6100/win-cuda-12.4-x64");
  EXPECT_EQ(check_backend_for_updates("b9999/win-cuda-12.4-x64", list, S)->target_backend, "b6100/win-cuda-12.4-x64");
  // Only the number of parts is checked here, so an empty version passes, unlike in
  // handle_setting_update. The list has no Vulkan entry, so no update is found.
  EXPECT_FALSE(check_backend_for_updates("/win-vulkan-x64", list, S)->update_needed);
  EXPECT_FALSE(check_backend_for_updates("b1/x", {}, S)->update_needed);
  for (std::string bad : {"b6000", "a/b/c", ""})
    EXPECT_EQ(check_backend_for_updates(bad, list, S).error(), "Invalid current backend format: " + bad);
}

TEST(UpstreamFeaturesTest, DriverVersions) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering r;
  };
  for (Case const& c : std::vector<Case>{{"581.15", "551.61", std::strong_ordering::greater},
                                         {"525.60.13", "525.60.13.0", std::strong_ordering::equal},
                                         {"580", "580.1", std::strong_ordering::less},
                                         {"551.61", "551.61", std::strong_ordering::equal},
                                         {"551.6x", "551.6", std::strong_ordering::less},
                                         {" 551", "1", std::strong_ordering::less},
                                         {"", "0.0", std::strong_ordering::equal}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_driver_versions(c.a, c.b), c.r);
  }
}

// Leaves vulkan_info empty, so the features found for such a GPU come from the driver version and
// the compute capability alone.
GpuView nvidia(std::string driver, std::string capability) {
  return {std::move(driver), "NVIDIA", NvidiaView{std::move(capability)}, {}};
}

TEST(UpstreamFeaturesTest, SupportedFeatures) {
  // CPU extension names must match exactly: neither the upper-case "AVX2" nor the longer "avx512f"
  // sets a flag.
  auto cpu = get_supported_features("linux", {"AVX2", "avx512f"}, {}, S);
  EXPECT_FALSE(cpu.avx || cpu.avx2 || cpu.avx512);
  auto cpu2 = get_supported_features("linux", {"avx", "avx2", "avx512"}, {}, S);
  EXPECT_TRUE(cpu2.avx && cpu2.avx2 && cpu2.avx512);

  // The Windows minimum for CUDA 12 is inclusive: 551.61 passes and 551.60 does not.
  EXPECT_TRUE(get_supported_features("windows", {}, {nvidia("551.61", "8.6")}, S).cuda12);
  EXPECT_FALSE(get_supported_features("windows", {}, {nvidia("551.60", "8.6")}, S).cuda12);
  EXPECT_FALSE(get_supported_features("windows", {}, {nvidia("527.41", "8.6")}, S).cuda12);

  struct Cap {
    std::string capability;
    bool cuda13;
  };
  // The driver is new enough in each row, so the capability alone decides. A missing minor part
  // counts as 0, so "7" is below 7.5. "12.0" must pass, which a plain text comparison would get
  // wrong because "1" sorts before "7". An empty or unreadable capability does not block CUDA 13,
  // and blanks around the numbers are ignored.
  for (Cap const& c : std::vector<Cap>{{"8.6", true},
                                       {"7.0", false},
                                       {"7", false},
                                       {"6.1", false},
                                       {"7.5", true},
                                       {"12.0", true},
                                       {"", true},
                                       {"x.y", true},
                                       {" 7 . 5 ", true}}) {
    SCOPED_TRACE(c.capability);
    LogCapture::get().clear();
    EXPECT_EQ(get_supported_features("linux", {}, {nvidia("580.65.06", c.capability)}, S).cuda13, c.cuda13);
    EXPECT_EQ(
        LogCapture::get().count("CUDA 13 disabled: GPU compute capability " + c.capability + " is below 7.5 (Turing)"),
        c.cuda13 ? 0u : 1u);
  }
  // One GPU below 7.5 turns CUDA 13 off for the whole machine, even beside a capable one. CUDA 11
  // and 12 are not affected.
  auto mixed = get_supported_features("linux", {}, {nvidia("580.65.06", "8.9"), nvidia("580.65.06", "6.1")}, S);
  EXPECT_FALSE(mixed.cuda13);
  EXPECT_TRUE(mixed.cuda12 && mixed.cuda11);
  // The reverse case: the capability is high enough, but driver 575.1 is too old for CUDA 13.
  EXPECT_FALSE(get_supported_features("linux", {}, {nvidia("575.1", "8.6")}, S).cuda13);

  GpuView vk{"1", "Intel", std::nullopt, VulkanView{"1.3.0", std::nullopt}};
  EXPECT_TRUE(get_supported_features("linux", {}, {vk}, S).vulkan);
  EXPECT_FALSE(get_supported_features("macos", {}, {vk}, S).vulkan);

  // ROCm needs Windows, the AMD vendor in any letter case and a device id from the scheme's table.
  // The checks below take away one condition at a time: the system, the Vulkan record that carries
  // the id, and a listed id.
  GpuView amd{"1", "aMd", std::nullopt, VulkanView{"1.3.0", 0x744C}};
  EXPECT_TRUE(get_supported_features("windows", {}, {amd}, S).rocm);
  EXPECT_FALSE(get_supported_features("linux", {}, {amd}, S).rocm);
  EXPECT_FALSE(get_supported_features("windows", {}, {GpuView{"1", "AMD", {}, {}}}, S).rocm);
  GpuView other_amd{"1", "AMD", std::nullopt, VulkanView{"1.3.0", 0x1234}};
  EXPECT_FALSE(get_supported_features("windows", {}, {other_amd}, S).rocm);
  EXPECT_EQ(
      to_json(SupportedFeatures{}).dump(),
      R"({"avx":false,"avx2":false,"avx512":false,"cuda11":false,"cuda12":false,"cuda13":false,"vulkan":false,"rocm":false})");
}

TEST(UpstreamFeaturesTest, DetermineSupportedBackends) {
  struct Case {
    std::string os, arch;
    SystemFeatures f;
    std::vector<std::string> names;
  };
  SystemFeatures const none{};
  // The values are positional, so a new or moved field in SystemFeatures changes what this row
  // means.
  SystemFeatures all{true, true, true, true, true, true};
  SystemFeatures cuda13;
  cuda13.cuda13 = true;
  // The lists are compared as vectors, so the order of the names counts as well. Features without
  // a build for the platform are ignored: with everything set, Linux x64 still gets only CPU and
  // Vulkan, and macOS gets its single build. "aarch64" and "arm64" are treated alike, as are "x86"
  // and "x86_64" on Linux.
  for (Case const& c : std::vector<Case>{
           {"windows", "x86_64", none, {"win-cpu-x64"}},
           {"windows",
            "x86_64",
            all,
            {"win-cpu-x64", "win-cuda-12.4-x64", "win-cuda-13-x64", "win-rocm-x64", "win-vulkan-x64"}},
           {"windows", "aarch64", all, {"win-cpu-arm64", "win-opencl-adreno-arm64", "win-cuda-13-arm64"}},
           {"windows", "arm64", none, {"win-cpu-arm64"}},
           {"linux", "x86_64", all, {"linux-cpu-x64", "linux-vulkan-x64"}},
           {"linux", "x86", none, {"linux-cpu-x64"}},
           {"linux", "aarch64", cuda13, {"linux-cpu-arm64", "linux-cuda-13-arm64"}},
           {"linux", "arm64", all, {"linux-cpu-arm64", "linux-vulkan-arm64", "linux-cuda-13-arm64"}},
           {"macos", "x86_64", all, {"macos-x64"}},
           {"macos", "arm64", none, {"macos-arm64"}},
       }) {
    SCOPED_TRACE(c.os + "-" + c.arch);
    auto r = determine_supported_backends(c.os, c.arch, c.f, S);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.names);
  }
  EXPECT_EQ(determine_supported_backends("freebsd", "x86_64", none, S).error(),
            "Unsupported system type: freebsd-x86_64");
}

TEST(UpstreamRecordsTest, ArgumentViews) {
  // The absent cuda11, rocm and opencl keys read as false, whereas a missing cuda12 is an error
  // further down.
  auto f = system_features_from_json(Json::parse(R"({"cuda12":true,"cuda13":false,"vulkan":true})"), S);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->cuda11 || f->rocm || f->opencl);
  EXPECT_TRUE(f->cuda12 && f->vulkan);
  EXPECT_TRUE(system_features_from_json(Json::parse(R"({"cuda12":true,"cuda13":false,"vulkan":true,"opencl":true})"), S)
                  ->opencl);
  EXPECT_FALSE(system_features_from_json(Json::parse(R"({"cuda13":false,"vulkan":true})"), S));
  // A number is not accepted in place of a boolean, so 1 does not pass as true.
  EXPECT_FALSE(system_features_from_json(Json::parse(R"({"cuda12":1,"cuda13":false,"vulkan":true})"), S));

  auto gpus = gpu_views_from_json(Json::parse(R"([{"driver_version":"1"},
      {"driver_version":"2","vendor":null,"nvidia_info":{},"vulkan_info":{"api_version":"1.3.0","device_id":29772},"name":"x"}])"),
                                  S);
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_FALSE((*gpus)[0].vendor || (*gpus)[0].nvidia_info || (*gpus)[0].vulkan_info);
  // An empty nvidia_info object still counts as an NVIDIA record, only without a capability. That
  // differs from the first GPU, where the record itself is absent.
  EXPECT_EQ((*gpus)[1].nvidia_info->compute_capability, "");
  // 29772 is 0x744C, the AMD device id used in the feature test, written in decimal because JSON
  // has no hexadecimal numbers.
  EXPECT_EQ((*gpus)[1].vulkan_info->device_id, 29772u);
  // Once a vulkan_info object is given, its api_version is required, just as driver_version is for
  // the GPU itself.
  EXPECT_FALSE(gpu_views_from_json(Json::parse(R"([{"driver_version":"1","vulkan_info":{"device_id":1}}])"), S));
  EXPECT_FALSE(gpu_views_from_json(Json::parse(R"([{"vendor":"AMD"}])"), S));

  auto infos = backend_infos_from_json(
      Json::parse(R"([{"version":"b1","backend":"x","extra":1},{"version":"b2","backend":"y","order":3}])"));
  ASSERT_TRUE(infos);
  EXPECT_EQ((*infos)[0], B("b1", "x", 0));
  EXPECT_EQ((*infos)[1], B("b2", "y", 3));
  EXPECT_EQ(to_json((*infos)[1]).dump(), R"({"version":"b2","backend":"y","order":3})");
  // One bad element fails the whole list; it is not skipped.
  EXPECT_FALSE(backend_infos_from_json(Json::parse(R"([{"version":"b1"}])")));
  // The order is unsigned, so -1 must be refused and not wrap to a huge value that would rank the
  // entry first.
  EXPECT_FALSE(backend_infos_from_json(Json::parse(R"([{"version":"b1","backend":"x","order":-1}])")));
}

}  // namespace
}  // namespace qc::llamacpp
