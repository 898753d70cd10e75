/*
 * Checks the tray menu without a desktop: the painted images, the label texts, the payload reader,
 * and the menu as setup, updates and clicks change it. The painter, text and payload tests call
 * free functions and need no App. The others use TrayFixture, whose App is given a fake tray and a
 * fake notifier; setup_tray must succeed before a test touches tray->icon, which is null until
 * then. After that, update_tray_status writes into the fake's items and click passes ids back to
 * the menu handler. Results are read from those items, from the recorded events and from the
 * TrayStatusItems in AppState.
 */
#include "core/tray_status/tray_status.h"

#include "core/state/app_state.h"
#include "core/tray_status/painters.h"
#include "platform/shell/store.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

namespace qc::tray_status {
namespace {

// --- painters ----------------------------------------------------------------------------------

unsigned alpha_at(shell::Image const& img, int x, int y) {
  // Pixels lie row by row with four bytes each, alpha last. In a 72 pixel wide image, (35, 35)
  // starts at byte (35 * 72 + 35) * 4 = 10220 and has its alpha at 10223. The bounds are not
  // checked, so x and y must lie inside the image.
  return img
      .rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4 + 3];
}

// Reads the three bytes in front of the alpha, as stored: a segment of opacity 90 is still
// expected to hold its full colour.
std::array<unsigned, 3> rgb_at(shell::Image const& img, int x, int y) {
  auto const* p =
      &img.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4];
  return {p[0], p[1], p[2]};
}

// The expected alphas fit a disc of radius 15 around (36, 36) whose edge fades over one pixel:
// opacity is 15.5 minus the distance to the pixel's centre, held between 0 and 1. The centre of
// (50, 35) is 14.51 away, so 0.991 * 255 gives 253; (46, 46) is 14.85 away and gives 166; (51, 35)
// is 15.51 away and gives 0.
TEST(TrayPainterTest, StatusDotHasItsColourAndSoftEdge) {
  shell::Image const on = render_status_dot(true);
  ASSERT_EQ(on.width, 72);
  ASSERT_EQ(on.rgba.size(), 72u * 72u * 4u);
  EXPECT_EQ(alpha_at(on, 35, 35), 255u);
  EXPECT_EQ(alpha_at(on, 45, 46), 255u);
  EXPECT_EQ(alpha_at(on, 50, 35), 253u);
  EXPECT_EQ(alpha_at(on, 46, 46), 166u);
  EXPECT_EQ(alpha_at(on, 51, 35), 0u);
  EXPECT_EQ(alpha_at(on, 0, 0), 0u);
  EXPECT_EQ(rgb_at(on, 35, 35), (std::array<unsigned, 3>{34, 197, 94}));
  EXPECT_EQ(rgb_at(render_status_dot(false), 35, 35), (std::array<unsigned, 3>{107, 114, 128}));
}

// A segment is lit when its centre pixel is fully opaque (unlit ones have opacity 90).
int lit_segments(shell::Image const& bar) {
  // The sampled column runs from 10 for the first segment to 470 for the last, on the middle row,
  // which keeps clear of the rounded corners.
  int lit = 0;
  for (int i = 0; i < 24; ++i)
    if (alpha_at(bar, 2 + 20 * i + 8, 12) == 255) ++lit;
  return lit;
}

// The lit count fits percent * 24 / 100 rounded up, with 24 as the ceiling: 4 gives 0.96 and
// lights one segment, 5 gives 1.2 and lights two, 99 gives 23.76 and lights them all. A value over
// 100, such as 255, lights no more than the bar has.
TEST(TrayPainterTest, RamBarLightsSegmentsByPercent) {
  struct Case {
    int percent;
    int lit;
  };
  Case const cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {50, 12}, {99, 24}, {100, 24}, {255, 24}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.percent);
    shell::Image const bar = render_ram_bar(static_cast<std::uint8_t>(c.percent));
    ASSERT_EQ(bar.width, 480);
    ASSERT_EQ(bar.height, 24);
    EXPECT_EQ(lit_segments(bar), c.lit);
  }
  shell::Image const full = render_ram_bar(100);
  // The colour moves from the first segment to the last in 23 equal steps, with fractions cut off.
  // For the second segment red is 59 + 177 / 23 = 66.7, stored as 66, and blue is 246 - 93 / 23 =
  // 241.96, stored as 241, so rounding to the nearest number would break these checks.
  EXPECT_EQ(rgb_at(full, 2 + 8, 12), (std::array<unsigned, 3>{59, 130, 246}));
  EXPECT_EQ(rgb_at(full, 2 + 20 + 8, 12), (std::array<unsigned, 3>{66, 127, 241}));
  EXPECT_EQ(rgb_at(full, 2 + 220 + 8, 12), (std::array<unsigned, 3>{143, 102, 201}));
  EXPECT_EQ(rgb_at(full, 2 + 440 + 8, 12), (std::array<unsigned, 3>{228, 74, 157}));
  EXPECT_EQ(rgb_at(full, 2 + 460 + 8, 12), (std::array<unsigned, 3>{236, 72, 153}));
  shell::Image const empty = render_ram_bar(0);
  // An unlit segment is painted grey and partly transparent, so the full length of the bar can be
  // seen even at 0 percent.
  EXPECT_EQ(alpha_at(empty, 10, 12), 90u);
  EXPECT_EQ(rgb_at(empty, 10, 12), (std::array<unsigned, 3>{75, 85, 99}));
  EXPECT_EQ(alpha_at(empty, 0, 12), 0u) << "the margin stays transparent";
  EXPECT_EQ(alpha_at(empty, 2, 0), 0u) << "the rounded corner";
}

TEST(TrayPainterTest, RoundedSegmentCompositesOverWhatIsThere) {
  shell::Image const glyph = render_copy_glyph();
  ASSERT_EQ(glyph.rgba.size(), 32u * 32u * 4u);
  // Where only the first segment lies (10..25 x 2..21, minus the second's area).
  EXPECT_EQ(alpha_at(glyph, 22, 4), 170u);
  // Where both overlap, 235 over 170: O = S + D(1 - S).
  float const S = 235.0F / 255.0F, D = 170.0F / 255.0F;
  // In bytes this is 235 + 170 * 20 / 255 = 248.33, so 248 is expected. Overwriting would leave
  // 235.
  EXPECT_EQ(alpha_at(glyph, 14, 14), static_cast<unsigned>(std::lround((S + D * (1 - S)) * 255)));
  // The colour is stored unweighted: a blend that left it multiplied by its opacity would come out
  // darker here.
  EXPECT_EQ(rgb_at(glyph, 14, 14), (std::array<unsigned, 3>{156, 163, 175}));
  EXPECT_EQ(alpha_at(glyph, 0, 0), 0u);
}

// The ellipsis is one of the 32 characters: forty letters become 31 and the ellipsis, while
// exactly 32 stay whole.
TEST(TrayTextTest, LabelsAreCutTo32CharactersAndTheRamLineHasItsFormat) {
  std::string const forty(40, 'a');
  EXPECT_EQ(truncate_label(forty), std::string(31, 'a') + "\u2026");
  EXPECT_EQ(truncate_label(std::string(32, 'b')), std::string(32, 'b'));
  // The limit counts characters, not bytes. A cut after 31 bytes would split the sixteenth of
  // these characters and leave invalid UTF-8.
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\u00e9";  // two bytes each
  std::string expected;
  for (int i = 0; i < 31; ++i) expected += "\u00e9";
  EXPECT_EQ(truncate_label(wide), expected + "\u2026");
  // Megabytes are divided by 1024, so 8192 reads 8.0. The percentage is an argument of its own,
  // not worked out from the two sizes, and a total of zero prints like other numbers.
  EXPECT_EQ(ram_text(8192, 16384, 50), "RAM  8.0 / 16.0 GB  \u00b7  50%");
  EXPECT_EQ(ram_text(0, 0, 0), "RAM  0.0 / 0.0 GB  \u00b7  0%");
}

// --- payload -----------------------------------------------------------------------------------

shell::Json good_payload() {
  // A payload the reader accepts, so that a case can spoil one key and get its error from that key
  // alone.
  return shell::Json{{"server_running", true}, {"server_url", "http://127.0.0.1:1337/v1"},
                     {"model_label", "llama"}, {"runtime_label", nullptr},
                     {"ram_used_mb", 8192},    {"ram_total_mb", 16384},
                     {"ram_percent", 50}};
}

// Besides the refusal itself, the exact error text is checked. The value 300 does not fit the
// eight bits of ram_percent and has to be refused, not wrapped round to 44.
TEST(TrayPayloadTest, RefusesWhatTheReaderRefuses) {
  struct Case {
    std::string_view name;
    std::function<void(shell::Json&)> change;
    std::string error;
  };
  Case const cases[] = {
      {"percent too large", [](shell::Json& j) { j["ram_percent"] = 300; },
       "invalid value: integer `300`, expected u8"},
      {"fractional percent", [](shell::Json& j) { j["ram_percent"] = 12.5; },
       "invalid type: floating point `12.5`, expected u8"},
      {"negative memory", [](shell::Json& j) { j["ram_used_mb"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"missing key", [](shell::Json& j) { j.erase("server_url"); }, "missing field `server_url`"},
      {"wrong type", [](shell::Json& j) { j["server_running"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up.
    shell::Json j = good_payload();
    c.change(j);
    auto r = decode_tray_status_payload(j);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Unlike server_url, whose absence is an error above, runtime_label may be left out.
  shell::Json no_runtime = good_payload();
  no_runtime.erase("runtime_label");
  auto ok = decode_tray_status_payload(no_runtime);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->runtime_label.has_value()) << "absent reads as null";
  EXPECT_EQ(ok->ram_percent, 50);
}

// --- the menu through a fake tray ----------------------------------------------------------------

class FakeIcon final : public shell::TrayIcon {
 public:
  struct Item {
    std::string text;
    bool enabled = true;
    std::optional<shell::Image> icon;
  };
  std::string const& id() const override { return m_id; }
  tl::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }
  // Separators arrive with an empty id. They are noted in `order`, so that a test can check their
  // places, but get no entry in `items`, where they would overwrite one another.
  tl::expected<void, std::string> set_menu(std::vector<shell::MenuItem> items) override {
    order.clear();
    for (auto& i : items) {
      order.push_back(i.id);
      if (!i.id.empty()) this->items[i.id] = Item{i.text, i.enabled, i.icon};
    }
    return {};
  }
  // The fail_on check comes first, so a refused change leaves neither a trace in `changes` nor a
  // new text. Only text changes are logged there, not images or enabling. For an id that set_menu
  // never brought, items.at throws, so a misspelt id cannot quietly add an entry.
  tl::expected<void, std::string> set_item_text(std::string_view id, std::string_view text) override {
    if (std::string(id) == fail_on) return tl::make_unexpected(std::string("menu item gone"));
    changes.emplace_back(id);
    items.at(std::string(id)).text = std::string(text);
    return {};
  }
  tl::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled) override {
    items.at(std::string(id)).enabled = enabled;
    return {};
  }
  tl::expected<void, std::string> set_item_icon(std::string_view id, shell::Image image) override {
    items.at(std::string(id)).icon = std::move(image);
    return {};
  }
  tl::expected<void, std::string> set_icon(int w, int h, std::vector<unsigned char> rgba) override {
    icon_size = {w, h};
    icon_bytes = rgba.size();
    return {};
  }
  // Stands in for the user's click by calling the inherited on_menu; the tests use it only after
  // setup_tray.
  void click(std::string_view id) { on_menu(id); }

  std::string m_id = "tray";
  std::vector<std::string> order;
  std::map<std::string, Item> items;
  std::vector<std::string> changes;
  std::string fail_on;
  std::pair<int, int> icon_size{};
  std::size_t icon_bytes = 0;
};

// Keeps a share of the icon it hands out, so that a test can inspect what setup_tray built. With
// `available` false, create fails and `icon` stays null, as in a session without a tray host.
class FakeTray final : public shell::Tray {
 public:
  tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> create(std::string id) override {
    if (!available) return tl::make_unexpected(std::string("no tray host"));
    icon = std::make_shared<FakeIcon>();
    icon->m_id = id;
    return icon;
  }
  std::shared_ptr<shell::TrayIcon> get(std::string_view id) const override {
    return icon && icon->id() == id ? icon : nullptr;
  }
  bool available = true;
  std::shared_ptr<FakeIcon> icon;
};

// A failed notification is not added to `shown`, which therefore lists just what a user would have
// seen.
class RecordingNotifier final : public shell::Notifier {
 public:
  tl::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    if (fail) return tl::make_unexpected(std::string("no notification server"));
    shown.emplace_back(std::string(title) + ": " + std::string(body));
    return {};
  }
  bool fail = false;
  std::vector<std::string> shown;
};

// Members are built in the order they stand, so loop and sink must come before the app made from
// them. `tray` and `notifier` are borrowed pointers; SetUp hands the fakes themselves to the app.
// The process id in the directory name keeps test processes that run side by side out of each
// other's store.json.
struct TrayFixture : ::testing::Test {
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  shell::App app{loop, sink, {}};
  FakeTray* tray = nullptr;
  RecordingNotifier* notifier = nullptr;
  std::vector<std::string> events;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qc-tray-" + std::to_string(::getpid()));

  void SetUp() override {
    auto t = std::make_unique<FakeTray>();
    // The pointer has to be taken before the move, because `t` is null afterwards.
    tray = t.get();
    app.set_tray(std::move(t));
    auto n = std::make_unique<RecordingNotifier>();
    notifier = n.get();
    app.set_notifier(std::move(n));
    (void)app.state().manage("AppState", std::make_shared<state::AppState>());
    // An event is kept as its name, an equals sign and the payload as JSON text, so a missing
    // payload reads null and a string keeps its quotes.
    app.events().listen_host("", [this](std::string_view e, auto, shell::Json const& p) {
      events.push_back(std::string(e) + "=" + p.dump());
    });
    // A run that was killed may have left a directory under the same process id.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

// Nine status entries, three separators, open and quit make the fourteen. The image needs 32 * 32
// * 4 = 4096 bytes.
TEST_F(TrayFixture, SetupBuildsTheFourteenEntriesAndTheStatusItems) {
  shell::Image icon{32, 32, std::vector<unsigned char>(4096, 1)};
  ASSERT_TRUE(setup_tray(app, icon).has_value());
  FakeIcon& fake = *tray->icon;
  EXPECT_EQ(fake.order,
            (std::vector<std::string>{"status_server", "status_server_url", "status_stop", "", "status_model_label",
                                      "status_model_value", "status_runtime_label", "status_runtime_value", "",
                                      "status_ram_text", "status_ram_bar", "", "open", "quit"}));
  EXPECT_EQ(fake.items["status_server"].text, "Server Stopped");
  EXPECT_EQ(fake.items["status_server_url"].text, "\u2014");
  EXPECT_FALSE(fake.items["status_server_url"].enabled);
  EXPECT_EQ(fake.items["status_model_value"].text, "\u2014 no model loaded \u2014");
  EXPECT_EQ(fake.items["status_ram_text"].text, "RAM  \u2014");
  EXPECT_FALSE(fake.items["status_model_label"].enabled);
  EXPECT_TRUE(fake.items["status_ram_bar"].icon.has_value());
  EXPECT_EQ(fake.items["status_ram_bar"].icon->width, 480);
  EXPECT_EQ(fake.items["status_server_url"].icon->width, 32);
  EXPECT_FALSE(fake.items["open"].icon.has_value());
  EXPECT_EQ(fake.icon_size, (std::pair<int, int>{32, 32}));
  auto items = app.state().try_get<state::AppState>()->member<TrayStatusMember>()->items.get();
  ASSERT_TRUE(items.has_value());
  // The handles follow the order of kStatusItemIds, so 0 is the server line and 8 the memory bar.
  EXPECT_EQ(items->handles[0], "status_server");
  EXPECT_EQ(items->handles[8], "status_ram_bar");
  EXPECT_EQ(items->last_server_url->get(), "");
}

// An update without a menu counts as success, so a session that has no tray gets no error from its
// status updates.
TEST_F(TrayFixture, WithoutATrayHostSetupFailsAndUpdatesDoNothing) {
  tray->available = false;
  EXPECT_FALSE(setup_tray(app, shell::Image{32, 32, std::vector<unsigned char>(4096)}).has_value());
  auto p = decode_tray_status_payload(good_payload());
  EXPECT_TRUE(update_tray_status(app, *p).has_value()) << "no items: null";
}

TEST_F(TrayFixture, UpdateChangesTheStatusItemsInOrder) {
  ASSERT_TRUE(setup_tray(app, shell::Image{32, 32, std::vector<unsigned char>(4096)}).has_value());
  FakeIcon& fake = *tray->icon;
  shell::Json j = good_payload();
  // At 50 characters this address is over the limit of 32, so the menu has to show it cut.
  j["server_url"] = "http://127.0.0.1:1337/v1/with/a/rather/long/prefix";
  j["model_label"] = "  llama-3  ";
  j["runtime_label"] = "llama.cpp b1234";
  ASSERT_TRUE(update_tray_status(app, *decode_tray_status_payload(j)).has_value());
  // Six entries get a text. The two headings keep theirs, and status_ram_bar is absent because
  // only its image changes, which the fake does not log.
  EXPECT_EQ(fake.changes, (std::vector<std::string>{"status_server", "status_server_url", "status_stop",
                                                    "status_model_value", "status_runtime_value", "status_ram_text"}));
  EXPECT_EQ(fake.items["status_server"].text, "Server Running");
  EXPECT_EQ(fake.items["status_server_url"].text, truncate_label("http://127.0.0.1:1337/v1/with/a/rather/long/prefix"));
  EXPECT_TRUE(fake.items["status_server_url"].enabled);
  EXPECT_EQ(fake.items["status_stop"].text, "Stop Server");
  // Spaces matter only in deciding whether there is a label at all: this one keeps its own, while
  // the three spaces further down count as no model.
  EXPECT_EQ(fake.items["status_model_value"].text, "  llama-3  ") << "the label itself, spaces included";
  EXPECT_EQ(fake.items["status_runtime_value"].text, "llama.cpp b1234");
  EXPECT_EQ(fake.items["status_ram_text"].text, "RAM  8.0 / 16.0 GB  \u00b7  50%");
  EXPECT_EQ(lit_segments(*fake.items["status_ram_bar"].icon), 12);
  EXPECT_EQ(fake.items["status_model_label"].text, "Model") << "labels never change";

  // Stopped with an address: shown as a dash and disabled, yet kept for Copy URL.
  j["server_running"] = false;
  j["server_url"] = "http://127.0.0.1:9999/v1";
  j["model_label"] = "   ";
  j["runtime_label"] = "";
  ASSERT_TRUE(update_tray_status(app, *decode_tray_status_payload(j)).has_value());
  EXPECT_EQ(fake.items["status_server_url"].text, "\u2014");
  EXPECT_FALSE(fake.items["status_server_url"].enabled);
  EXPECT_EQ(fake.items["status_model_value"].text, "\u2014 no model loaded \u2014");
  EXPECT_EQ(fake.items["status_runtime_value"].text, "\u2014");
  auto items = app.state().try_get<state::AppState>()->member<TrayStatusMember>()->items.get();
  EXPECT_EQ(items->last_server_url->get(), "http://127.0.0.1:9999/v1");
  EXPECT_FALSE(items->server_running->get());
  // An empty address leaves the stored one.
  j["server_url"] = "";
  ASSERT_TRUE(update_tray_status(app, *decode_tray_status_payload(j)).has_value());
  // `items` was fetched before this update but still sees the current address, since copies of
  // TrayStatusItems share it through a shared_ptr.
  EXPECT_EQ(items->last_server_url->get(), "http://127.0.0.1:9999/v1");
}

TEST_F(TrayFixture, AFailingMenuChangeEndsTheUpdateWithItsText) {
  ASSERT_TRUE(setup_tray(app, shell::Image{32, 32, std::vector<unsigned char>(4096)}).has_value());
  FakeIcon& fake = *tray->icon;
  // This is the third text of an update, so the server line has changed by then and the model line
  // has not. Nothing is rolled back.
  fake.fail_on = "status_stop";
  auto r = update_tray_status(app, *decode_tray_status_payload(good_payload()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "menu item gone");
  EXPECT_EQ(fake.items["status_server"].text, "Server Running") << "earlier changes stay";
  EXPECT_EQ(fake.items["status_model_value"].text, "\u2014 no model loaded \u2014") << "later ones do not happen";
  auto items = app.state().try_get<state::AppState>()->member<TrayStatusMember>()->items.get();
  // The flag starts as false and the payload says true, so false here shows that the failed update
  // did not reach it.
  EXPECT_FALSE(items->server_running->get());
}

TEST_F(TrayFixture, MenuClicksDoWhatTheirEntrySays) {
  ASSERT_TRUE(setup_tray(app, shell::Image{32, 32, std::vector<unsigned char>(4096)}).has_value());
  FakeIcon& fake = *tray->icon;
  // One entry both starts and stops the server. Before the first update the server counts as
  // stopped, so this click asks for a start; after an update that says running, the same click
  // asks for a stop.
  fake.click("status_stop");
  EXPECT_EQ(events, (std::vector<std::string>{"tray-start-server=null"}));
  auto running = good_payload();
  ASSERT_TRUE(update_tray_status(app, *decode_tray_status_payload(running)).has_value());
  fake.click("status_stop");
  fake.click("status_runtime_value");
  fake.click("status_model_value");
  // The bar and the heading only display something. An event from either would show up as an extra
  // entry in the list below.
  fake.click("status_ram_bar");
  fake.click("status_model_label");
  EXPECT_EQ(events,
            (std::vector<std::string>{"tray-start-server=null", "tray-stop-server=null",
                                      "tray-open-model-config=\"runtime\"", "tray-open-model-config=\"model\""}));
  // The exit request waits in the loop until run_pending, so a handler installed after the click
  // still receives it.
  fake.click("quit");
  bool exit_requested = false;
  app.set_run_event_handler([&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::ExitRequested) {
      exit_requested = true;
      // A missing code becomes -1 and fails the check just as a wrong one does.
      EXPECT_EQ(e.code.value_or(-1), 0);
      e.prevent_exit = true;
    }
  });
  loop.run_pending();
  EXPECT_TRUE(exit_requested);
}

TEST_F(TrayFixture, TheCloseNoticeIsShownOnceAndOnlyRecordedWhenShown) {
  auto store = shell::Store::open(dir / "store.json");
  ASSERT_TRUE(store.has_value());
  (void)app.state().manage<shell::Store>("Store", *store);
  // If a failed attempt were recorded, the user would never get to see the notice.
  notifier->fail = true;
  show_close_to_tray_notice(app, "first");
  EXPECT_FALSE((*store)->get(std::string(kNoticeStoreKey)).has_value()) << "a failed notification records nothing";
  notifier->fail = false;
  (*store)->set(std::string(kNoticeStoreKey), "true");  // the text, not the boolean
  // Only the boolean true counts as already shown, so the stored text does not hold this call
  // back. The call then stores the boolean, and that silences the third one.
  show_close_to_tray_notice(app, "second");
  show_close_to_tray_notice(app, "third");
  EXPECT_EQ(notifier->shown, (std::vector<std::string>{"Quorix Chat is still running: second"}));
  EXPECT_EQ((*store)->get(std::string(kNoticeStoreKey)), shell::Json(true));
  // The test never saves the store itself, so a value found on reopening was written in the course
  // of the calls above.
  auto reread = shell::Store::open(dir / "store.json");
  EXPECT_EQ((*reread)->get(std::string(kNoticeStoreKey)), shell::Json(true)) << "saved";
}

}  // namespace
}  // namespace qc::tray_status
