/*
 * Binds the thread, message and assistant commands to the thread store. A call passes through
 * with_data, which finds the data folder, then through to_sorted for a record sent by the page,
 * then the store function, and comes back through json_or_error or null_or_error. Deleting a
 * thread also hands the store a ChatExecRuns, through which it can find and stop that thread's
 * running code calls. All of the commands run on the blocking pool, so store calls may overlap.
 */
#include "lib/commands/threads.h"

#include "core/app/commands.h"
#include "core/state/app_state.h"
#include "core/threads/thread_store.h"
#include "lib/commands/commands_internal.h"

#include <optional>

namespace qc::lib {

namespace {

// Thread records are held with sorted keys in the store and in the order written elsewhere.
threads::Json to_sorted(shell::Json const& value) {
  // Rebuilds the value member by member, because the two Json types keep their keys differently.
  // {"b":1,"a":[2]} arrives with b first and is held with a first; the order of array items is
  // kept. The recursion goes as deep as the value is nested.
  switch (value.type()) {
    case shell::Json::value_t::object: {
      threads::Json out = threads::Json::object();
      for (auto const& [key, member] : value.items()) out[key] = to_sorted(member);
      return out;
    }
    case shell::Json::value_t::array: {
      threads::Json out = threads::Json::array();
      for (auto const& item : value) out.push_back(to_sorted(item));
      return out;
    }
    case shell::Json::value_t::string:
      return value.get<std::string>();
    case shell::Json::value_t::boolean:
      return value.get<bool>();
    // Signed and unsigned integers have separate cases so that neither is forced through the other
    // or through a double: 18446744073709551615 fits std::uint64_t but not std::int64_t, and a
    // double would round it.
    case shell::Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case shell::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case shell::Json::value_t::number_float:
      return value.get<double>();
    // Null lands here, and so does any kind without a case above, such as binary data, which
    // therefore turns into null.
    default:
      return nullptr;
  }
}

// The way back from the store's type. Members are added in the order the store's object yields
// them, so the key order the page once sent is not restored: {"b":1,"a":2} sent through to_sorted
// comes back as {"a":2,"b":1}.
shell::Json to_answer(threads::Json const& value) {
  switch (value.type()) {
    case threads::Json::value_t::object: {
      shell::Json out = shell::Json::object();
      for (auto const& [key, member] : value.items()) out[key] = to_answer(member);
      return out;
    }
    case threads::Json::value_t::array: {
      shell::Json out = shell::Json::array();
      for (auto const& item : value) out.push_back(to_answer(item));
      return out;
    }
    case threads::Json::value_t::string:
      return value.get<std::string>();
    case threads::Json::value_t::boolean:
      return value.get<bool>();
    case threads::Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case threads::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case threads::Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// A failure answers with the store's own text, unchanged; a success is converted to the answer's
// Json type first.
Answer json_or_error(tl::expected<threads::Json, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(to_answer(*r));
}

// The chat code runner's running calls, as delete_thread stops them.
class ChatExecRuns : public threads::ChatRuns {
 public:
  explicit ChatExecRuns(state::ChatExecState& state) : m_state(state) {}
  std::size_t cancel_runs_of_thread(std::string_view thread_id) override {
    // Asks each matching call to stop and returns how many were asked. Entries stay in the
    // collection, so has_runs_of_thread goes on answering true until a call's entry is removed
    // elsewhere, and a second cancel counts the same call again.
    return m_state.running_calls().with([&](auto& calls) {
      std::size_t count = 0;
      for (auto& [id, call] : calls) {
        if (call.thread_id != thread_id) continue;
        call.cancel.request_stop();
        ++count;
      }
      return count;
    });
  }
  bool has_runs_of_thread(std::string_view thread_id) override {
    return m_state.running_calls().with([&](auto const& calls) {
      for (auto const& [id, call] : calls)
        if (call.thread_id == thread_id) return true;
      return false;
    });
  }

 private:
  state::ChatExecState& m_state;  // owned by the application's managed state
};

}  // namespace

void register_threads_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;
  // Every command asks for the data folder afresh: a changed data folder applies at once.
  auto with_data = [&settings](auto&& body) {
    // The handler outlives this registration function, so it owns its body, while settings stays a
    // reference into the services object that must outlive the dispatcher.
    return [&settings, body = std::forward<decltype(body)>(body)](Invocation& inv) -> Answer {
      auto data = app::get_velmo_data_folder_path(settings);
      // Without a data folder the body is not run, so the store is not touched and the page gets
      // the resolver's text.
      if (!data) return Answer::error_text(std::move(data).error());
      return body(*data, inv);
    };
  };
  using Path = std::filesystem::path;

  // The thread list of the side panel.
  d.bind("list_threads", Binding::blocking(with_data([](Path const& data, Invocation&) {
           return json_or_error(threads::list_threads(data));
         })));
  d.bind("create_thread", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(threads::create_thread(data, to_sorted(inv.json("thread"))));
         })));
  d.bind("modify_thread", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           // Unlike create_thread, this passes on no record, only success or the error text.
           return null_or_error(threads::modify_thread(data, to_sorted(inv.json("thread"))));
         })));
  // Also stops the thread's chat code runs (waiting up to 5 s) and removes their work folder.
  d.bind("delete_thread", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           std::optional<ChatExecRuns> runs;
           // ChatExecRuns holds a bare reference, so this local pointer keeps the state alive
           // until delete_thread has returned. When no such state is registered, runs stays empty
           // and delete_thread receives a null pointer.
           auto chat_exec = inv.app().state().try_get<state::ChatExecState>();
           if (chat_exec) runs.emplace(*chat_exec);
           return null_or_error(threads::delete_thread(data, inv.text("threadId"), runs ? &*runs : nullptr));
         })));
  d.bind("list_messages", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(threads::list_messages(data, inv.text("threadId")));
         })));
  d.bind("create_message", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(threads::create_message(data, to_sorted(inv.json("message"))));
         })));
  d.bind("modify_message", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(threads::modify_message(data, to_sorted(inv.json("message"))));
         })));
  d.bind("delete_message", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return null_or_error(threads::delete_message(data, inv.text("threadId"), inv.text("messageId")));
         })));
  d.bind("get_thread_assistant", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(threads::get_thread_assistant(data, inv.text("threadId")));
         })));
  d.bind("create_thread_assistant", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           // The thread id travels as its own argument beside the assistant record, whereas
           // create_message and modify_message pass the message record alone.
           return json_or_error(
               threads::create_thread_assistant(data, inv.text("threadId"), to_sorted(inv.json("assistant"))));
         })));
  d.bind("modify_thread_assistant", Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           return json_or_error(
               threads::modify_thread_assistant(data, inv.text("threadId"), to_sorted(inv.json("assistant"))));
         })));
}

}  // namespace qc::lib
