#include "lib/commands/mcp_oauth.h"

#include "core/mcp/oauth/sign_in.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "lib/commands/mcp.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace qc::lib {

namespace {

// The threads of the browser sign-ins. A sign-in waits up to five minutes for the browser, so it
// runs on a thread of its own rather than holding a pool thread; the application state owns
// them, and its end cancels and joins those still running.
class McpSignInThreads {
 public:
  static constexpr std::string_view state_member = "mcp_sign_in_threads";

  ~McpSignInThreads() {
    std::list<Entry> all;
    {
      std::lock_guard const g(m_lock);
      all.swap(m_threads);
    }
    for (auto& e : all) e.thread.request_stop();
    // The jthreads join as `all` goes.
  }

  void run(std::function<void(std::stop_token)> work) {
    std::list<Entry> finished;
    std::lock_guard const g(m_lock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), m_threads, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back(Entry{std::jthread([work = std::move(work), done](std::stop_token stop) {
                                work(stop);
                                done->store(true);
                              }),
                              done});
    // Finished threads are joined here, once they have returned (a moment at most).
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_lock;
  std::list<Entry> m_threads;  // guarded by m_lock
};

}  // namespace

void register_mcp_oauth_commands(Dispatcher& d) {
  // The connectors page's "sign in" of a remote server: answers null once the session is stored,
  // or the sign-in's error text. A newer call cancels a pending one.
  d.bind("mcp_oauth_login", Binding::later([](Invocation inv, shell::Reply reply) {
           auto state = inv.state<state::AppState>();
           std::string name = inv.text("name");
           std::string url = inv.text("url");
           if (name.empty()) {
             (void)reply.send(Answer::error_text("the server name is empty"));
             return;
           }
           auto ctx = mcp_context(inv.app());
           if (!ctx) {
             (void)reply.send(Answer::error_text(std::move(ctx).error()));
             return;
           }
           auto host = state->member<McpHostSettings>();
           state->member<McpSignInThreads>()->run([ctx = std::move(*ctx), host, name = std::move(name),
                                                   url = std::move(url), reply](std::stop_token stop) {
             mcp::oauth::SignInEnvironment env;
             env.engine = &host->engine;
             env.clock = &ctx.oauth->clock();
             auto done = mcp::oauth::mcp_oauth_login(*ctx.oauth, ctx.data_folder, env, name, url, stop);
             (void)reply.send(done ? Answer::value() : Answer::error_text(std::move(done).error()));
           });
         }));
  // Ends the pending sign-in (which then answers "sign-in cancelled"); null, always.
  d.bind("mcp_oauth_cancel", Binding::sync([](Invocation& inv) {
           auto state = inv.state<state::AppState>();
           mcp::oauth::mcp_oauth_cancel(*state->member<mcp::oauth::McpOAuthMember>()->state);
           return Answer::value();
         }));
}

}  // namespace qc::lib
