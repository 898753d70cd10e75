// The main road once in the real window: the host with the desktop back-end under Xvfb, its setup
// launching the real core process, and the embedded front end in the WebKitGTK web view driven
// through its own elements as a user would (the llama.cpp provider page lists the model folder's
// model on the installed backend, its Start button loads it with the real engine, a new chat is
// sent and the streamed reply shows); what the window shows is a real render, and the thread's
// files hold the exchange.

#include "lib/host.h"
#include "platform/desktop/desktop.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"
#include "testing/main-road/main_road.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qc::main_road {
namespace {

namespace fs = std::filesystem;
using PageJson = nlohmann::json;

constexpr char const* kModel = "tiny";
// Bounds that only turn a hung step into a failure; nothing waits for them to pass.
constexpr int kStepMs = 20000;
constexpr int kSlowStepMs = 120000;

PageJson parse(tl::expected<std::string, std::string> const& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? PageJson::parse(*text) : PageJson();
}

class MainRoadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path const modules = llama_engine::wrapper_path().parent_path() / "node_modules";
    if (!fs::is_directory(modules))
      GTEST_SKIP() << "the real engine is not installed (" << modules.string()
                   << " is missing): npm ci --omit=optional in testing/llama-engine";
    if (auto missing = llama_engine::missing_install()) FAIL() << *missing;
    ASSERT_TRUE(desktop::display_available()) << "the window tests need a display (run them under xvfb-run)";
    ASSERT_EQ(m_host.start("qc-main-road-window",
                           [this](lib::HostOptions& options) {
                             options.backend = lib::BackendKind::Desktop;
                             install_core(options);
                             // What a user has put in place before the start: a llama.cpp backend
                             // and a model folder holding a GGUF file.
                             m_data = m_host.tmp / "profile" / "data";
                             auto backend = llama_engine::install_backend(m_data / "llamacpp" / "backends");
                             ASSERT_TRUE(backend) << backend.error();
                             m_model = m_data / "llamacpp" / "models" / kModel / "tiny.gguf";
                             fs::create_directories(m_model.parent_path());
                             auto written = llama_engine::write_tiny_model(m_model);
                             ASSERT_TRUE(written) << written.error();
                           }),
              "");
    ASSERT_FALSE(HasFatalFailure());
    m_main = std::dynamic_pointer_cast<desktop::DesktopWindow>(m_host.host->app().windows().get("main"));
    ASSERT_TRUE(m_main) << "the main window is a desktop window";
  }

  void TearDown() override {
    m_main.reset();
    if (m_host.host) {
      shut_down_core_link(*m_host.host);
      m_host.host->shutdown();
      // What the host posted to the process's main context runs while the host still exists.
      desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
      m_host.host.reset();
      desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    }
    m_host.stop();
  }

  // The value of a page expression.
  PageJson eval(std::string const& expression) {
    return parse(desktop::evaluate_for_testing(*m_main, "JSON.parse(JSON.stringify(" + expression + "))"));
  }

  // Runs the main loop (and so the host) until a page expression is true.
  bool page_until(std::string const& expression, int limit_ms = kStepMs) {
    return desktop::iterate_until(
        [&] {
          auto const v = desktop::evaluate_for_testing(*m_main, "!!(" + expression + ")");
          return v && *v == "true";
        },
        limit_ms);
  }

  // Opens an application route as a fresh document and waits until the front end has started.
  void open(std::string const& route) {
    m_main->load(route);
    ASSERT_TRUE(desktop::wait_loaded_for_testing(*m_main));
    ASSERT_TRUE(page_until("document.getElementById('root') && !document.getElementById('initial-loader')"))
        << eval("document.body.innerText");
  }

  harness::TempHost m_host;
  std::shared_ptr<desktop::DesktopWindow> m_main;
  fs::path m_data;
  fs::path m_model;
};

TEST_F(MainRoadWindow, ALocalModelIsListedStartedAndChattedWithInTheRealWindow) {
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*m_main));
  EXPECT_TRUE(m_main->is_visible()) << "setup showed the main window";
  ASSERT_NO_FATAL_FAILURE(open("/settings/providers/llamacpp"));

  // The model folder's model, read through the host, on the installed backend.
  std::string const row = "document.querySelector('tr[data-model=\"" + std::string(kModel) + "\"]')";
  ASSERT_TRUE(page_until(row + " && " + row + ".querySelector('.gguf-summary')")) << eval("document.body.innerText");
  EXPECT_TRUE(std::regex_search(eval(row + ".querySelector('.gguf-summary').textContent").get<std::string>(),
                                std::regex("llama")));
  EXPECT_NE(eval(row + ".textContent").get<std::string>().find(m_model.string()), std::string::npos);
  EXPECT_EQ(eval("[...document.querySelectorAll('select')].map(s => s.value).filter(v => v === 'b1/linux-cpu').length"),
            1)
      << "the installed backend is the one in use";

  // Start: the row's own button loads the model in the core with the real engine.
  ASSERT_EQ(eval(row + ".querySelectorAll('button').length"), 1);
  ASSERT_EQ(eval(row + ".querySelector('button').disabled"), false);
  eval("(" + row + ".querySelector('button').click(), true)");
  std::string const port_cell = row + ".querySelectorAll('td')[2].textContent";
  ASSERT_TRUE(
      page_until("/\\d{2,5}/.test(" + port_cell + ") || " + row + ".querySelector('.field-error')", kSlowStepMs))
      << eval(row + ".textContent");
  ASSERT_EQ(eval(row + ".querySelectorAll('.field-error').length"), 0) << eval(row + ".textContent");
  std::smatch port;
  std::string const cell = eval(port_cell).get<std::string>();
  ASSERT_TRUE(std::regex_search(cell, port, std::regex("\\d{2,5}"))) << cell;
  // The port shown is the session the host mirrors for that model.
  PageJson const sessions = parse(
      desktop::call_async_for_testing(*m_main, "return await window.__QUORIX__.invoke('list_local_sessions', {});"));
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
  EXPECT_EQ(sessions[0]["model_id"], kModel);
  EXPECT_EQ(std::to_string(sessions[0]["port"].get<int>()), port.str());

  // A new chat: the sidebar's link, the model picker, the composer and its send button.
  ASSERT_TRUE(page_until("document.querySelector('a.nav-link[href=\"/\"]')"));
  eval("(document.querySelector('a.nav-link[href=\"/\"]').click(), true)");
  ASSERT_TRUE(page_until("document.querySelector('.new-chat select option[value=\"llamacpp::tiny\"]')"))
      << eval("document.body.innerText");
  eval(R"((() => {
      const picker = document.querySelector('.new-chat select');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(picker, 'llamacpp::tiny');
      picker.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })())");
  std::string const question = "Hello tiny model";
  eval(R"((() => {
      const input = document.querySelector('.new-chat textarea.composer-input');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(input, ')" +
       question + R"(');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    })())");
  // The Send button by its label: the composer's row also holds the microphone's button.
  std::string const send =
      "[...document.querySelectorAll('.new-chat .row button')].find(b => b.textContent.trim() === 'Send')";
  ASSERT_TRUE(page_until(send + " && !" + send + ".disabled")) << eval("document.body.innerText");
  // Every text the pending reply shows while it streams, as the page renders it.
  eval(R"((() => {
      window.__shown = [];
      new MutationObserver(() => {
        // The phase line ("Waiting for the reply…") says what the reply waits for; it is no text of it.
        const pending = document.querySelector('.message-assistant.message-pending .message-text:not(.message-phase)');
        // The text the reply shows, without its controls (a code block's copy button).
        const text = pending ? (() => {
          const c = pending.cloneNode(true);
          c.querySelectorAll('button').forEach(b => b.remove());
          return c.textContent;
        })() : '';
        if (text && window.__shown[window.__shown.length - 1] !== text) window.__shown.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;
    })())");
  eval("(" + send + ".click(), true)");

  ASSERT_TRUE(page_until("location.pathname.startsWith('/threads/')")) << eval("location.pathname");
  std::string const reply = "document.querySelector('.message-assistant.message-ready .message-text')";
  ASSERT_TRUE(page_until(reply + " || document.querySelector('.thread .field-error')", kSlowStepMs))
      << eval("document.body.innerText");
  ASSERT_EQ(eval("document.querySelectorAll('.thread .field-error').length"), 0) << eval("document.body.innerText");
  std::string const thread_id = eval("decodeURIComponent(location.pathname.split('/').pop())").get<std::string>();
  std::string const reply_text = eval("(() => { const c = " + reply +
                                      ".cloneNode(true); c.querySelectorAll('button').forEach(b => b.remove()); "
                                      "return c.textContent; })()")
                                     .get<std::string>();
  EXPECT_FALSE(reply_text.empty());
  EXPECT_EQ(eval("document.querySelector('.message-user .message-text').textContent"), question);
  // The reply showed on the page while it streamed. Replies are shown as Markdown, so what the
  // page shows is the rendering of the model's text, not the text itself; the stored text is the
  // model's own (below).
  PageJson const shown = eval("window.__shown");
  ASSERT_FALSE(shown.empty()) << "no streamed text was shown before the reply was ready";

  // What the window shows is a real render: the page with its text, not one flat colour.
  desktop::iterate_until([] { return false; }, 300);  // lets the last frame paint
  auto snap = desktop::snapshot_for_testing(*m_main);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(m_main->size(), (std::pair<int, int>{snap->width, snap->height}));
  ASSERT_FALSE(snap->pixels.empty());
  std::set<std::uint32_t> colours;
  std::size_t differing = 0;
  for (std::uint32_t p : snap->pixels) {
    colours.insert(p & 0xffffff);
    if ((p & 0xffffff) != (snap->pixels.front() & 0xffffff)) ++differing;
  }
  EXPECT_GT(colours.size(), 16u) << "a render with text has antialiased edges in many shades";
  EXPECT_GT(differing, snap->pixels.size() / 100) << "the snapshot is nearly one flat colour";

  // The exchange is in the thread's files.
  fs::path const folder = m_data / "threads" / thread_id;
  ASSERT_TRUE(fs::is_regular_file(folder / "thread.json")) << folder;
  std::ifstream thread_file(folder / "thread.json");
  PageJson const thread = PageJson::parse(thread_file);
  EXPECT_EQ(thread["id"], thread_id);
  EXPECT_EQ(thread["title"], question);
  std::ifstream log(folder / "messages.jsonl");
  std::vector<PageJson> lines;
  for (std::string line; std::getline(log, line);)
    if (!line.empty()) lines.push_back(PageJson::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["role"], "user");
  EXPECT_EQ(lines[0]["content"][0]["text"]["value"], question);
  EXPECT_EQ(lines[1]["role"], "assistant");
  std::string const stored = lines[1]["content"][0]["text"]["value"].get<std::string>();
  auto letters = [](std::string const& text) {
    std::string out;
    for (char c : text)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    return out;
  };
  // Markdown only takes characters away (its markup, link targets), so the letters the page
  // showed, while streaming and at the end, come in the order of the stored reply's letters.
  std::string const stored_letters = letters(stored);
  auto shown_from_stored = [&](std::string const& text) {
    std::size_t at = 0;
    for (char c : letters(text)) {
      at = stored_letters.find(c, at);
      if (at == std::string::npos) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(shown_from_stored(reply_text)) << reply_text << " / " << stored;
  for (PageJson const& text : shown) EXPECT_TRUE(shown_from_stored(text.get<std::string>())) << text;
}

}  // namespace
}  // namespace qc::main_road
