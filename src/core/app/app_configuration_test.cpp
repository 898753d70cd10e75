/*
 * Pins down the settings record in both directions with tables of cases. Accepted texts are
 * compared as whole records, refused ones by a fragment of their error, and written ones byte for
 * byte before being read back. A separate test puts already parsed values through both overloads,
 * since they bypass the text parser. The last test checks the built-in record and the name table.
 */
#include "core/app/app_configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qc::app {
namespace {

TEST(AppConfigurationReadTest, AcceptsRecordsByTheReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    AppConfiguration expected;
  };
  Case const cases[] = {
      {"file form",
       R"({"data_folder":"/d","autostart_preference":"enabled","distinct_id":"x"})",
       {"/d", AutostartPreference::Enabled, "x"}},
      {"keys in any order",
       R"({"distinct_id":"x","autostart_preference":"disabled","data_folder":"/d"})",
       {"/d", AutostartPreference::Disabled, "x"}},
      {"missing autostart reads as unmanaged", R"({"data_folder":"/d"})", {"/d", AutostartPreference::Unmanaged, {}}},
      {"null distinct_id reads as absent",
       R"({"data_folder":"/d","distinct_id":null})",
       {"/d", AutostartPreference::Unmanaged, {}}},
      {"unknown keys are ignored",
       R"({"extra":[1,{"a":2}],"data_folder":"/d","autostart_preference":"pending_default_on"})",
       {"/d", AutostartPreference::PendingDefaultOn, {}}},
      {"white space around and inside",
       " \n{ \"data_folder\" : \"./data\" }\r\n\t",
       {"./data", AutostartPreference::Unmanaged, {}}},
      {"data folder kept exactly",
       R"({"data_folder":"rel/../x \"q\" \u00e9"})",
       {"rel/../x \"q\" \xC3\xA9", AutostartPreference::Unmanaged, {}}},
      {"empty data folder is a text like any other", R"({"data_folder":""})", {"", AutostartPreference::Unmanaged, {}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const read = parse_app_configuration(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Compares all three fields, so a case also fails when a field it does not mention departs
    // from its default.
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(AppConfigurationReadTest, RefusesUnreadableRecordsWithADescription) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Only a fragment of the message, so the parser's own wording may change as long as it still
    // names the line or the fault.
    std::string_view in_error;
  };
  Case const cases[] = {
      {"empty object", "{}", "missing field `data_folder`"},
      {"empty text", "", "line 1"},
      {"broken JSON", R"({"data_folder":"/d")", "line 1"},
      {"wrong type of data folder", R"({"data_folder":5})",
       "invalid type: number `5`, expected a string for field `data_folder`"},
      {"null data folder", R"({"data_folder":null})", "invalid type: null"},
      {"wrong type of autostart", R"({"data_folder":"/d","autostart_preference":true})",
       "invalid type: boolean `true`"},
      {"null autostart", R"({"data_folder":"/d","autostart_preference":null})", "invalid type: null"},
      {"autostart outside the four", R"({"data_folder":"/d","autostart_preference":"Enabled"})",
       "unknown variant `Enabled`"},
      {"wrong type of distinct_id", R"({"data_folder":"/d","distinct_id":7})", "field `distinct_id`"},
      {"duplicate key", R"({"data_folder":"/a","data_folder":"/b"})", "duplicate key"},
      {"duplicate ignored key", R"({"data_folder":"/a","x":1,"x":2})", "duplicate key"},
      {"trailing garbage", R"({"data_folder":"/a"} x)", "line 1"},
      {"second object", R"({"data_folder":"/a"}{})", "line 1"},
      {"not an object", R"(["/a"])", "invalid type: sequence"},
      {"byte order mark", "\xEF\xBB\xBF{\"data_folder\":\"/a\"}", "line 1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const read = parse_app_configuration(c.text);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.in_error), std::string::npos) << read.error();
  }
}

TEST(AppConfigurationReadTest, CommandArgumentsFollowTheSameRules) {
  // Covers a null distinct_id, an unknown key and a missing preference in one argument.
  auto const ok =
      app_configuration_from_json(nlohmann::json::parse(R"({"distinct_id":null,"data_folder":"/d","more":1})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (AppConfiguration{"/d", AutostartPreference::Unmanaged, {}}));

  // The ordered class has an overload of its own, so it is tried separately.
  auto const ordered = app_configuration_from_json(
      nlohmann::ordered_json::parse(R"({"autostart_preference":"enabled","data_folder":"/e"})"));
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  EXPECT_EQ(*ordered, (AppConfiguration{"/e", AutostartPreference::Enabled, {}}));

  // In turn: data_folder is missing, the value is a bare string and not an object, and the
  // preference is an unknown name.
  EXPECT_FALSE(app_configuration_from_json(nlohmann::json::parse(R"({"autostart_preference":"enabled"})")));
  EXPECT_FALSE(app_configuration_from_json(nlohmann::json::parse(R"("/d")")));
  EXPECT_FALSE(
      app_configuration_from_json(nlohmann::json::parse(R"({"data_folder":"/d","autostart_preference":"x"})")));
}

TEST(AppConfigurationWriteTest, FileFormIsCompactWithKeysInOrder) {
  struct Case {
    std::string_view name;
    AppConfiguration configuration;
    std::string_view text;
  };
  Case const cases[] = {
      {"without distinct_id",
       {"/d", AutostartPreference::Unmanaged, {}},
       R"({"data_folder":"/d","autostart_preference":"unmanaged"})"},
      {"with distinct_id",
       {"/d", AutostartPreference::PendingDefaultOn, "id-1"},
       R"({"data_folder":"/d","autostart_preference":"pending_default_on","distinct_id":"id-1"})"},
      {"escapes quotes, backslashes and controls, keeps UTF-8",
       {"C:\\a \"b\"\n\xC3\xA9", AutostartPreference::Disabled, {}},
       "{\"data_folder\":\"C:\\\\a \\\"b\\\"\\n\xC3\xA9\",\"autostart_preference\":\"disabled\"}"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const text = serialize_app_configuration(c.configuration);
    EXPECT_EQ(text, c.text);
    // Reading the text back shows that the escapes undo exactly and that a distinct_id left out
    // returns as absent.
    auto const back = parse_app_configuration(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.configuration);
  }
}

TEST(AppConfigurationTest, DefaultRecordAndPreferenceNames) {
  EXPECT_EQ(default_app_configuration(), (AppConfiguration{"./data", AutostartPreference::Unmanaged, {}}));
  // Going from name to value and back shows that the two lookups agree with each other. It would
  // not notice a table in the wrong order; the cases above that pair a text with an enumerator do
  // that.
  for (auto name : kAutostartPreferenceNames) {
    SCOPED_TRACE(name);
    auto const value = autostart_preference_from_name(name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(autostart_preference_name(*value), name);
  }
  // Neither an empty text nor one with a space at the end is trimmed or mapped to a default.
  EXPECT_EQ(autostart_preference_from_name(""), std::nullopt);
  EXPECT_EQ(autostart_preference_from_name("unmanaged "), std::nullopt);
}

}  // namespace
}  // namespace qc::app
