// The desktop commands' record reading and the dialog's judgement of its answer.

#include "lib/commands/desktop.h"

#include <gtest/gtest.h>

namespace qc::lib {
namespace {

using shell::Json;
using namespace std::chrono_literals;

// An absent key and an explicit null must read alike, so the expected columns hold plain values
// and the checks fold an absent option into false, empty text or zero filters.
TEST(DialogOptionsTest, ReadsTheObjectAndTheArrayForms) {
  struct Case {
    std::string_view name;
    std::string_view json;
    bool multiple;
    bool directory;
    std::string_view path;
    std::size_t filters;
    std::string_view first_extension;
  };
  // The array form goes by position: multiple, directory, defaultPath, filters. A filter may be an
  // array too, its name first and then its extensions, so ["Models", ["gguf", "bin"]] has "gguf"
  // as its first extension.
  Case const cases[] = {
      {"empty object", R"({})", false, false, "", 0, ""},
      {"object with every key",
       R"({"multiple":true,"directory":false,"defaultPath":"/m","filters":[{"name":"JSON","extensions":["json"]}]})",
       true, false, "/m", 1, "json"},
      {"nulls read as absent", R"({"multiple":null,"directory":null,"defaultPath":null,"filters":null})", false, false,
       "", 0, ""},
      {"other keys are ignored", R"({"title":"x","directory":true})", false, true, "", 0, ""},
      {"array form", R"([true, true, "/data", [["Models", ["gguf", "bin"]]]])", true, true, "/data", 1, "gguf"},
      {"array form with nulls", R"([null, null, null, null])", false, false, "", 0, ""},
      {"filter object ignores other keys", R"({"filters":[{"name":"A","extensions":["a"],"x":1}]})", false, false, "",
       1, "a"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = decode_dialog_open_options(Json::parse(c.json));
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->multiple.value_or(false), c.multiple);
    EXPECT_EQ(o->directory.value_or(false), c.directory);
    EXPECT_EQ(o->defaultPath.value_or(""), c.path);
    std::size_t const n = o->filters ? o->filters->size() : 0;
    // This has to stop the case on a mismatch, because the check below reads the first filter
    // whenever there is one.
    ASSERT_EQ(n, c.filters);
    if (n) {
      EXPECT_EQ(o->filters->front().extensions.front(), c.first_extension);
    }
  }
}

// The whole reason text is compared, so a change of wording in the reader fails here.
TEST(DialogOptionsTest, RefusesMalformedRecordsWithTheReadersReason) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view reason;
  };
  // The object form may leave keys out, but the array form must have its full length: four values
  // for the options, two for a filter. An absent value in an array is therefore written as null,
  // and three values are refused even though the fourth would be optional in an object.
  Case const cases[] = {
      {"filter without extensions", R"({"filters":[{"name":"A"}]})", "missing field `extensions`"},
      {"filter without name", R"({"filters":[{"extensions":["a"]}]})", "missing field `name`"},
      {"array of three values", R"([true, false, "/x"])",
       "invalid length 3, expected struct DialogOpenOptions with 4 elements"},
      {"array of five values", R"([true, false, "/x", [], 1])",
       "invalid length 5, expected struct DialogOpenOptions with 4 elements"},
      {"filter array of one value", R"({"filters":[["A"]]})",
       "invalid length 1, expected struct DialogFilter with 2 elements"},
      {"text for a flag", R"({"multiple":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"number for a path", R"({"defaultPath":3})", "invalid type: integer `3`, expected a string"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct DialogOpenOptions"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = decode_dialog_open_options(Json::parse(c.json));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), c.reason);
  }
}

TEST(DialogOptionsTest, LabelsFollowWhatTheDialogPicks) {
  DialogOpenOptions both;
  both.directory = true;
  both.multiple = true;
  DialogOpenOptions files;
  files.multiple = true;
  // The folder flag outranks the one for several: these options set both and the label still says
  // folder. The save dialog's label below does not depend on the options at all, as the same
  // record shows.
  EXPECT_EQ(dialog_label(false, both), "open_dialog (folder)");
  EXPECT_EQ(dialog_label(false, files), "open_dialog (files)");
  EXPECT_EQ(dialog_label(false, {}), "open_dialog (file)");
  EXPECT_EQ(dialog_label(true, both), "save_dialog");
}

// An empty answer alone cannot tell a dialog that failed to open from one the user dismissed, so
// the elapsed time decides.
TEST(DialogJudgementTest, FastEmptyAnswersAreFailuresAndSlowOnesCancels) {
  struct Case {
    std::string_view name;
    bool as_list;
    std::optional<std::vector<std::string>> chosen;
    std::chrono::nanoseconds elapsed;
    bool error;
    std::string_view answer;
  };
  // The limit is exclusive: 299,999,999 ns is still a failure and 300 ms is already a cancel. No
  // value and an empty list both count as empty. Time matters for empty answers only, since a file
  // chosen after 5 ms is accepted. With as_list a single file still comes back as an array,
  // ["/a"], and without it as the bare text "/a".
  Case const cases[] = {
      {"empty after 120 ms", false, std::nullopt, 120ms, true, R"("The system file dialog could not be opened")"},
      {"empty just under 300 ms", false, std::vector<std::string>{}, 299'999'999ns, true,
       R"("The system file dialog could not be opened")"},
      {"empty at 300 ms is a cancel", false, std::nullopt, 300ms, false, "null"},
      {"cancel after a second", true, std::nullopt, 1s, false, "null"},
      {"one file", false, std::vector<std::string>{"/a"}, 5ms, false, R"("/a")"},
      {"several files keep their order", true, std::vector<std::string>{"/b", "/a"}, 2s, false, R"(["/b","/a"])"},
      {"one of several", true, std::vector<std::string>{"/a"}, 2s, false, R"(["/a"])"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Answer const a = judge_dialog("open_dialog (file)", c.as_list, c.chosen, c.elapsed);
    EXPECT_EQ(a.is_error(), c.error);
    // An error carries its message as JSON text, so one column can hold the expected result of
    // failures, cancels and choices alike.
    EXPECT_EQ(a.json().dump(), c.answer);
  }
}

}  // namespace
}  // namespace qc::lib
