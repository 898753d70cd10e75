/*
 * Binds the download commands to the dispatcher. Apart from cancelling, every handler first asks
 * services_for for a bundle holding the data folder, the shared task registry, the event sink and,
 * where needed, the HTTP engine. Downloading, unpacking and the proxy test then move that bundle
 * into a detached thread, which sends the reply when the work ends; the disk-space handlers use it
 * and return directly. Cancelling goes straight to the registry in the application state, the same
 * one the bundles point at, and that is how it reaches a task running on another thread.
 */
#include "lib/commands/downloads.h"

#include "core/app/commands.h"
#include "core/downloads/downloads.h"
#include "core/downloads/records.h"
#include "core/filesystem/model_roots.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "utils/clock.h"
#include "utils/http_client.h"
#include "utils/log.h"

#include <exception>
#include <memory>
#include <thread>

namespace qc::lib {

namespace {

namespace fs = std::filesystem;

using shell::Reply;

constexpr std::string_view kTarget = "app_lib::core::downloads::commands";

// The HTTP engine of the downloads, one per application state (its loop thread lives as long as
// the state); created on first use.
struct DownloadsHttpMember {
  static constexpr std::string_view state_member = "downloads_http";
  http::Engine engine{utils::real_clock()};
};

// Everything one call needs, kept alive by the call's own thread: the engine, the registry and
// the services pointing at them.
struct CallServices {
  // Empty for the disk-space commands. It and registry own what services points at through plain
  // pointers, so they are declared first and destroyed last.
  std::shared_ptr<DownloadsHttpMember> http;
  std::shared_ptr<downloads::DownloadTaskRegistry> registry;
  downloads::DownloadServices services;
};

// Builds the bundle anew for each call. Fails with a text when the data folder can't be resolved
// or no application state is found; both checks come before anything is allocated.
tl::expected<std::shared_ptr<CallServices>, std::string> services_for(CommandServices const& command_services,
                                                                      shell::App& app,
                                                                      std::shared_ptr<state::AppState> const& state,
                                                                      bool needs_http = true) {
  auto folder = app::get_velmo_data_folder_path(command_services.settings);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  // A handler may pass a null state; the one managed by the app is then looked up instead.
  std::shared_ptr<state::AppState> const app_state = state ? state : app.state().try_get<state::AppState>();
  if (!app_state) return tl::make_unexpected(std::string("the application state is not managed"));

  auto call = std::make_shared<CallServices>();
  // The disk-space commands need no HTTP engine; the others share the state's one.
  if (needs_http) call->http = app_state->member<DownloadsHttpMember>();
  // Must be the same member type that cancel_download_task asks for, or cancelling would look in a
  // different registry.
  call->registry = app_state->member<downloads::DownloadTaskRegistry>();
  downloads::DownloadServices& s = call->services;
  // Plain pointers into objects the bundle owns: whoever uses services must keep the whole
  // CallServices alive, not a copy of this struct alone.
  s.http = call->http ? &call->http->engine : nullptr;
  s.clock = &utils::real_clock();
  s.registry = call->registry.get();
  // The folder is copied into the callback, so a running task keeps the folder it started with
  // even if the settings change meanwhile.
  s.data_folder = [data = *folder] { return data; };
  // The bundle does not own the app, so the app must outlive every task that emits events.
  shell::App* const app_ptr = &app;
  s.events = [app_ptr](std::string_view name, nlohmann::ordered_json const& payload) {
    app_ptr->events().emit(name, payload);
  };
  // The core's managed-models root, asked once per task when a destination lies outside the
  // data folder; nothing without a core link.
  auto cache = app.state().try_get<state::CoreModelRoot>();
  // May be empty. Only a missing cache ends the lookup below early; without a core control,
  // refresh_core_model_root is still called, with a null pointer.
  auto core = app.state().try_get<filesystem::CoreControlGet>();
  s.core_model_root = [cache, core]() -> std::optional<downloads::CoreModelLocation> {
    if (!cache) return std::nullopt;
    auto answer = filesystem::refresh_core_model_root(*cache, core.get());
    if (!answer) return std::nullopt;
    return downloads::CoreModelLocation{answer->root, answer->free_bytes};
  };
  // The two overrides are independent: registering only a probe address leaves the tuning that
  // DownloadServices starts with, and the other way round.
  if (auto settings = app.state().try_get<DownloadsCommandSettings>()) {
    if (settings->proxy_probe_url) s.proxy_probe_url = *settings->proxy_probe_url;
    if (settings->tuning) s.tuning = *settings->tuning;
  }
  return call;
}

// Runs `work` on a thread of its own and answers with its result; an exception becomes an error
// answer (the dropped reply would answer too, but with a less useful text).
template <class Work>
void answer_on_own_thread(std::string_view command, Reply reply, Work work) {
  // The thread is detached, so nothing waits for it and all it uses must be owned by the closure.
  // The exception is command, a view: callers must pass text that outlives the thread, as the
  // string literals below do.
  std::thread([command, reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      // work() finishes before send is entered, so when it throws, the reply is still unused and a
      // catch block can send it.
      reply.send(work());
    } catch (std::exception const& e) {
      QC_LOG_ERROR(kTarget, "{} failed: {}", command, e.what());
      reply.send(Answer::error_text(e.what()));
    } catch (...) {
      // Reached by exceptions not derived from std::exception, which carry no text; the answer
      // then reads, for example, "extract_zip failed".
      reply.send(Answer::error_text(std::string(command) + " failed"));
    }
  }).detach();
}

// Decodes the whole list or nothing: the first bad item ends the loop with its error. With three
// items of which the second is bad, the third is never looked at and no download starts. An empty
// list decodes to an empty vector.
shell::RecordDecoder items_decoder() {
  return shell::record_decoder<std::vector<downloads::DownloadItem>>(
      [](shell::Json const& list) -> tl::expected<std::vector<downloads::DownloadItem>, std::string> {
        std::vector<downloads::DownloadItem> out;
        out.reserve(list.size());
        for (auto const& value : list) {
          auto item = downloads::download_item_from_json(value);
          if (!item) return tl::make_unexpected(std::move(item).error());
          out.push_back(std::move(*item));
        }
        return out;
      });
}

shell::RecordDecoder proxy_decoder() {
  return shell::record_decoder<downloads::ProxyConfig>(
      [](shell::Json const& value) { return downloads::proxy_config_from_json(value); });
}

}  // namespace

void register_downloads_commands(Dispatcher& d, CommandServices const& services) {
  // Handlers copy this pointer, not the services, so each call reads the settings as they are at
  // that moment.
  CommandServices const* const cs = &services;

  // The name and type given to decode at the end must match those in inv.record, here "items" and
  // a vector of DownloadItem.
  d.bind("download_files",
         Binding::later([cs](Invocation inv, Reply reply) {
           // Done before the thread is started, so a missing folder or state is answered at once.
           auto call = services_for(*cs, inv.app(), inv.state<state::AppState>());
           if (!call) {
             reply.send(Answer::error_text(call.error()));
             return;
           }
           // Every argument is taken out of inv here, because inv ends with this handler while the
           // thread runs on.
           answer_on_own_thread(
               "download_files", std::move(reply),
               [call = *call, items = *inv.record<std::vector<downloads::DownloadItem>>("items"),
                task = inv.text("taskId"), headers = inv.text_map("headers"), resume = inv.boolean("resume")] {
                 return null_or_error(downloads::download_files(call->services, items, task, headers, resume));
               });
         }).decode("items", items_decoder()));

  // Builds no bundle, so cancelling doesn't depend on the data folder being resolvable.
  d.bind("cancel_download_task", Binding::sync([](Invocation& inv) {
           auto registry = inv.state<state::AppState>()->member<downloads::DownloadTaskRegistry>();
           return null_or_error(registry->cancel_download_task(inv.text("taskId")));
         }));

  d.bind("test_proxy_connection", Binding::later([cs](Invocation inv, Reply reply) {
                                    // The null state makes services_for look up the app's own.
                                    auto call = services_for(*cs, inv.app(), nullptr);
                                    if (!call) {
                                      reply.send(Answer::error_text(call.error()));
                                      return;
                                    }
                                    answer_on_own_thread(
                                        "test_proxy_connection", std::move(reply),
                                        [call = *call, config = *inv.record<downloads::ProxyConfig>("config")] {
                                          auto result = downloads::test_proxy(call->services, config);
                                          if (!result) return Answer::error_text(result.error());
                                          return Answer::value(downloads::to_json(*result));
                                        });
                                  }).decode("config", proxy_decoder()));

  d.bind("get_download_free_space", Binding::blocking([cs](Invocation& inv) {
           // The false leaves the HTTP engine out, so s.http is null for this call.
           auto call = services_for(*cs, inv.app(), nullptr, false);
           if (!call) return Answer::error_text(call.error());
           // The result goes straight to JSON, so the only error this command reports itself is a
           // failed services_for; get_disk_space_info below has a second one of its own.
           return Answer::value(downloads::to_json(downloads::get_download_free_space((*call)->services)));
         }));

  d.bind("get_disk_space_info", Binding::blocking([cs](Invocation& inv) {
           auto call = services_for(*cs, inv.app(), nullptr, false);
           if (!call) return Answer::error_text(call.error());
           auto info = downloads::get_disk_space_info((*call)->services, inv.text("path"));
           if (!info) return Answer::error_text(info.error());
           return Answer::value(downloads::to_json(*info));
         }));

  d.bind("extract_zip", Binding::later([cs](Invocation inv, Reply reply) {
           auto call = services_for(*cs, inv.app(), inv.state<state::AppState>());
           if (!call) {
             reply.send(Answer::error_text(call.error()));
             return;
           }
           // Same shape as download_files: the bundle and the copied arguments travel with the
           // thread, and the reply waits until extract_zip has returned its report or error.
           answer_on_own_thread("extract_zip", std::move(reply),
                                [call = *call, archive = inv.text("archive"), output = inv.text("outputDir"),
                                 task = inv.text("taskId"), remove = inv.boolean("removeArchive")] {
                                  auto report = downloads::extract_zip(call->services, archive, output, task, remove);
                                  if (!report) return Answer::error_text(report.error());
                                  return Answer::value(downloads::to_json(*report));
                                });
         }));
}

}  // namespace qc::lib
