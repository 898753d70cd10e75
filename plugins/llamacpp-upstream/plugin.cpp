/*
 * Makes the backend, model and installation functions callable as named commands of the
 * application shell. A constant table declares each command's arguments and result, and
 * bind_commands attaches a handler under the same name; the scheme decides which table is used and
 * is passed on to the functions that depend on it. A call reaches the plugin under its short name,
 * goes through the router to the handler, and the handler turns the function's result or error
 * into an Answer. The router has to be built from its table before binding, because the binder
 * asks it whether the optional commands exist. Handlers share one constant Plugin object, which
 * holds the HTTP engine and the settings for probing and installing.
 */
#include "plugins/llamacpp-upstream/plugin.h"

#include "platform/known_folders/known_folders.h"
#include "platform/shell/app.h"
#include "utils/http_client.h"
#include "utils/log.h"

#include <exception>

namespace qc::llamacpp {

namespace {

using shell::Answer;
using shell::ArgKind;
using shell::Binding;
using shell::CommandSpec;
using shell::Invocation;
using shell::RunMode;

// The rows are macros so that both constant tables can be spelled from one text. This row stands
// apart because only the upstream table has it.
#define QC_CHECK_SPEC_TYPE_SUPPORT                                                                           \
  CommandSpec {                                                                                              \
    "check_spec_type_support", RunMode::Async,                                                               \
        {{"backendPath", ArgKind::Text}, {"specType", ArgKind::Text}, {"envs", ArgKind::TextMap}}, "boolean" \
  }
// Thirteen rows used by both tables, so a row added here changes both array sizes. The last row
// has no comma after it, since each table writes its own separator. Names of commands and
// arguments must match the strings used in bind_commands; nothing ties them together at compile
// time. The run mode is declared separately from the kind of binding: prioritize_backends is Async
// here and bound with Binding::sync.
#define QC_SHARED_COMMANDS                                                                                             \
  CommandSpec{"read_gguf_metadata", RunMode::Async, {{"path", ArgKind::Text}}, "GgufMetadata"},                        \
      CommandSpec{"is_model_supported",                                                                                \
                  RunMode::Async,                                                                                      \
                  {{"path", ArgKind::Text},                                                                            \
                   {"ctxSize", ArgKind::OptU32},                                                                       \
                   {"cacheTypeK", ArgKind::OptText},                                                                   \
                   {"cacheTypeV", ArgKind::OptText}},                                                                  \
                  "\"GREEN\" | \"YELLOW\" | \"RED\""},                                                                 \
      CommandSpec{"map_old_backend_to_new", RunMode::Sync, {{"oldBackend", ArgKind::Text}}, "text"},                   \
      CommandSpec{"get_local_installed_backends", RunMode::Async, {{"backendsDir", ArgKind::Text}}, "BackendInfo[]"},  \
      CommandSpec{"list_supported_backends",                                                                           \
                  RunMode::Async,                                                                                      \
                  {{"remoteBackendVersions", ArgKind::RecordList, "BackendInfo"},                                      \
                   {"localBackendVersions", ArgKind::RecordList, "BackendInfo"}},                                      \
                  "BackendInfo[]"},                                                                                    \
      CommandSpec{                                                                                                     \
          "determine_supported_backends",                                                                              \
          RunMode::Sync,                                                                                               \
          {{"osType", ArgKind::Text}, {"arch", ArgKind::Text}, {"features", ArgKind::Record, "SystemFeatures"}},       \
          "text[]"},                                                                                                   \
      CommandSpec{                                                                                                     \
          "get_supported_features",                                                                                    \
          RunMode::Sync,                                                                                               \
          {{"osType", ArgKind::Text}, {"cpuExtensions", ArgKind::TextList}, {"gpus", ArgKind::RecordList, "GpuInfo"}}, \
          "SupportedFeatures"},                                                                                        \
      CommandSpec{"find_latest_version_for_backend",                                                                   \
                  RunMode::Sync,                                                                                       \
                  {{"versionBackends", ArgKind::RecordList, "BackendInfo"}, {"backendType", ArgKind::Text}},           \
                  "text | null"},                                                                                      \
      CommandSpec{"prioritize_backends",                                                                               \
                  RunMode::Async,                                                                                      \
                  {{"versionBackends", ArgKind::RecordList, "BackendInfo"}, {"hasEnoughGpuMemory", ArgKind::Bool}},    \
                  "BestBackendResult"},                                                                                \
      CommandSpec{"check_backend_for_updates",                                                                         \
                  RunMode::Async,                                                                                      \
                  {{"currentBackendString", ArgKind::Text}, {"versionBackends", ArgKind::RecordList, "BackendInfo"}},  \
                  "UpdateCheckResult"},                                                                                \
      CommandSpec{"should_migrate_backend",                                                                            \
                  RunMode::Sync,                                                                                       \
                  {{"storedBackendType", ArgKind::Text}, {"versionBackends", ArgKind::RecordList, "BackendInfo"}},     \
                  "text | null"},                                                                                      \
      CommandSpec{"handle_setting_update",                                                                             \
                  RunMode::Sync,                                                                                       \
                  {{"key", ArgKind::Text}, {"value", ArgKind::Text}, {"currentStoredBackend", ArgKind::OptText}},      \
                  "SettingUpdateResult"},                                                                              \
      CommandSpec {                                                                                                    \
    "install_bundled_backend", RunMode::Async, {{"backendsDir", ArgKind::Text}}, "BundledBackendResult"                \
  }

// The size is one row, plus the thirteen shared ones, plus the manifest row. Too small a number
// does not compile, but one that is too large can pad the table with blank rows, so count again
// after every change.
constexpr std::array<CommandSpec, 15> kUpstreamCommands{{
    QC_CHECK_SPEC_TYPE_SUPPORT,
    QC_SHARED_COMMANDS,
    CommandSpec{"fetch_manifest_http1", RunMode::Async, {{"url", ArgKind::Text}, {"timeoutMs", ArgKind::U64}}, "text"},
}};
constexpr std::array<CommandSpec, 13> kBundledCommands{{QC_SHARED_COMMANDS}};

#undef QC_CHECK_SPEC_TYPE_SUPPORT
#undef QC_SHARED_COMMANDS

// Takes the result by value so that the text or the JSON can be moved into the answer instead of
// copied.
Answer text_answer(tl::expected<Json, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(std::move(r).value());
}

// An absent text becomes JSON null, which the table declares as "text | null"; it is an ordinary
// answer and not an error.
Json optional_text(std::optional<std::string> const& t) { return t ? Json(*t) : Json(nullptr); }

// Works for element types that have a to_json overload.
template <class T>
Json list_json(std::vector<T> const& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json j = Json::array();
  for (auto const& e : list) j.push_back(to_json(e));
  return j;
}

// Meant for keys the table declares as OptU32: the cast keeps only the low 32 bits and does no
// range check of its own. An absent argument stays absent and does not become 0.
std::optional<std::uint32_t> opt_u32(Invocation const& inv, std::string_view key) {
  auto const v = inv.opt_integer(key);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A failure that escapes a command body answers the body's own description.
template <class F>
Answer guarded(F&& f) {
  // Catches only what derives from std::exception. Expected failures do not come this way;
  // handlers read them from the returned result. The blocking handlers use this wrapper, except
  // check_spec_type_support, whose errors are objects and not plain text.
  try {
    return f();
  } catch (std::exception const& e) {
    return Answer::error_text(e.what());
  }
}

// The scheme is not owned and must outlive the registered plugin. The context is owned and stays
// unchanged after construction, as the handlers see the object only as const.
struct Plugin {
  Scheme const* scheme;
  PluginContext context;
  // Lends the engine as a bare pointer, so the options are good only while this object lives.
  // Handlers ensure that by holding a shared pointer to it during the call.
  RemoteReadOptions remote() const {
    RemoteReadOptions r;
    r.engine = context.engine.get();
    return r;
  }
};

// Blocking handlers capture the shared pointer, which keeps engine and settings alive for as long
// as the handler exists. Synchronous ones capture s by reference; that refers to the scheme object
// itself and not to this function's local name, so it stays valid after the return.
void bind_commands(shell::CommandRouter& router, std::shared_ptr<Plugin const> const& p) {
  Scheme const& s = *p->scheme;
  // One decoder serves every argument that is a list of BackendInfo. It depends on no scheme and
  // can therefore be copied into several bindings.
  auto backend_list =
      shell::record_decoder<std::vector<BackendInfo>>([](shell::Json const& j) { return backend_infos_from_json(j); });

  // The bundled table lacks this command, so the binding is made only if the router's table has
  // the row.
  if (router.spec("check_spec_type_support")) {
    (void)router.bind("check_spec_type_support", Binding::blocking([p](Invocation& inv) {
                        // Not wrapped in guarded, because callers of this command get a structured
                        // error: an exception is turned into an internal LlamacppError and has the
                        // same form as an ordinary failure.
                        try {
                          // The probe function takes an ordered std::map, so the entries are
                          // copied over from the decoded argument.
                          auto const& envs = inv.text_map("envs");
                          auto r = check_spec_type_support(inv.text("backendPath"), inv.text("specType"),
                                                           std::map<std::string, std::string>(envs.begin(), envs.end()),
                                                           p->context.spec_probe);
                          if (!r) return Answer::error(to_json(r.error()));
                          return Answer::value(*r);
                        } catch (std::exception const& e) {
                          return Answer::error(to_json(LlamacppError::internal(e.what())));
                        }
                      }));
  }
  (void)router.bind(
      "read_gguf_metadata", Binding::blocking([p](Invocation& inv) {
        return guarded([&] {
          // The metadata becomes JSON inside map, so text_answer handles success and failure alike
          // without knowing GgufMetadata.
          return text_answer(
              read_gguf_header(inv.text("path"), p->remote()).map([](GgufMetadata const& m) { return to_json(m); }));
        });
      }));
  (void)router.bind("is_model_supported", Binding::blocking([p](Invocation& inv) {
                      return guarded([&] {
                        // Built anew for each call, since it borrows the engine from the shared
                        // plugin object.
                        FitContext ctx;
                        ctx.remote = p->remote();
                        ctx.system_info = p->context.system_info;
                        // Context size and the two cache types may be left out; they are passed on
                        // as empty optionals, and no default is put in here.
                        auto r =
                            is_model_supported(inv.text("path"), opt_u32(inv, "ctxSize"), inv.opt_text("cacheTypeK"),
                                               inv.opt_text("cacheTypeV"), ctx, *p->scheme);
                        if (!r) return Answer::error_text(r.error());
                        return Answer::value(std::string(status_text(*r)));
                      });
                    }));
  (void)router.bind("map_old_backend_to_new", Binding::sync([&s](Invocation& inv) {
                      // The mapping returns a name directly and has no failure to report, hence no
                      // error branch.
                      return Answer::value(s.map_backend_name(inv.text("oldBackend")));
                    }));
  (void)router.bind("get_local_installed_backends", Binding::blocking([](Invocation& inv) {
                      return guarded([&] {
                        // A backends folder that does not exist yet gives an empty list, while one
                        // that cannot be read gives an error text.
                        auto r = get_local_installed_backends(inv.text("backendsDir"));
                        if (!r) return Answer::error_text(r.error());
                        return Answer::value(list_json(*r));
                      });
                    }));
  (void)router.bind("list_supported_backends",
                    Binding::sync([&s](Invocation& inv) {
                      // The type named in record<> must be the one the argument's decoder
                      // produces. The pointer is used without a test, so each record argument read
                      // in a handler needs its own decode call on the binding.
                      auto const& remote = *inv.record<std::vector<BackendInfo>>("remoteBackendVersions");
                      auto const& local = *inv.record<std::vector<BackendInfo>>("localBackendVersions");
                      return Answer::value(list_json(list_supported_backends(remote, local, s)));
                    })
                        .decode("remoteBackendVersions", backend_list)
                        .decode("localBackendVersions", backend_list));
  (void)router.bind("determine_supported_backends",
                    Binding::sync([&s](Invocation& inv) {
                      auto r = determine_supported_backends(inv.text("osType"), inv.text("arch"),
                                                            *inv.record<SystemFeatures>("features"), s);
                      if (!r) return Answer::error_text(r.error());
                      // The supported backends convert to a JSON array in one step, so list_json
                      // with its to_json for each element is not needed.
                      return Answer::value(Json(*r));
                    }).decode("features", shell::record_decoder<SystemFeatures>([&s](shell::Json const& j) {
                                // Reading the features depends on the scheme, so this decoder
                                // captures it and cannot be shared in the way backend_list is.
                                return system_features_from_json(j, s);
                              })));
  (void)router.bind(
      "get_supported_features",
      Binding::sync([&s](Invocation& inv) {
        return Answer::value(to_json(get_supported_features(inv.text("osType"), inv.texts("cpuExtensions"),
                                                            *inv.record<std::vector<GpuView>>("gpus"), s)));
      }).decode("gpus", shell::record_decoder<std::vector<GpuView>>([&s](shell::Json const& j) {
                  // The table calls the record GpuInfo, but the handler works with GpuView, which
                  // is built from the JSON with the help of the scheme.
                  return gpu_views_from_json(j, s);
                })));
  (void)router.bind("find_latest_version_for_backend",
                    Binding::sync([&s](Invocation& inv) {
                      // Finding no version for the type answers null, so a caller has to tell null
                      // from a failed command.
                      return Answer::value(optional_text(find_latest_version_for_backend(
                          *inv.record<std::vector<BackendInfo>>("versionBackends"), inv.text("backendType"), s)));
                    }).decode("versionBackends", backend_list));
  (void)router.bind("prioritize_backends", Binding::sync([&s](Invocation& inv) {
                                             // A failure here is an error answer with a text,
                                             // unlike the lookup above, which reports an empty
                                             // result as null.
                                             auto r = prioritize_backends(
                                                 *inv.record<std::vector<BackendInfo>>("versionBackends"),
                                                 inv.boolean("hasEnoughGpuMemory"), s);
                                             if (!r) return Answer::error_text(r.error());
                                             return Answer::value(to_json(*r));
                                           }).decode("versionBackends", backend_list));
  (void)router.bind("check_backend_for_updates", Binding::sync([&s](Invocation& inv) {
                                                   auto r = check_backend_for_updates(
                                                       inv.text("currentBackendString"),
                                                       *inv.record<std::vector<BackendInfo>>("versionBackends"), s);
                                                   if (!r) return Answer::error_text(r.error());
                                                   return Answer::value(to_json(*r));
                                                 }).decode("versionBackends", backend_list));
  (void)router.bind("should_migrate_backend",
                    Binding::sync([&s](Invocation& inv) {
                      // Null means that no backend name was returned for the stored type; the
                      // handler has no error branch.
                      return Answer::value(optional_text(should_migrate_backend(
                          inv.text("storedBackendType"), *inv.record<std::vector<BackendInfo>>("versionBackends"), s)));
                    }).decode("versionBackends", backend_list));
  (void)router.bind("handle_setting_update", Binding::sync([&s](Invocation& inv) {
                      // The stored backend may be absent and is then passed on as an empty
                      // optional, which stays distinct from an empty text.
                      auto r = handle_setting_update(inv.text("key"), inv.text("value"),
                                                     inv.opt_text("currentStoredBackend"), s);
                      if (!r) return Answer::error_text(r.error());
                      return Answer::value(to_json(*r));
                    }));
  (void)router.bind("install_bundled_backend", Binding::blocking([p](Invocation& inv) {
                      return guarded([&] {
                        // Bound as blocking because it may copy a whole tree and wait for the
                        // server program's version output, by default up to 30 seconds for a
                        // probe. A missing or refused shipped backend is not an error: the answer
                        // then has installed false and null for the other fields.
                        auto r = install_bundled_backend(inv.text("backendsDir"), p->context.install, *p->scheme);
                        if (!r) return Answer::error_text(r.error());
                        return Answer::value(to_json(*r));
                      });
                    }));
  // Like the first command, this one has a row only in the upstream table.
  if (router.spec("fetch_manifest_http1")) {
    (void)router.bind("fetch_manifest_http1", Binding::blocking([p](Invocation& inv) {
                        return guarded([&] {
                          // The engine can be dereferenced without a test because
                          // install_llamacpp_plugin creates one when the caller gives none.
                          auto r = fetch_manifest_http1(*p->context.engine, inv.text("url"), inv.integer("timeoutMs"));
                          if (!r) return Answer::error_text(r.error());
                          return Answer::value(std::move(*r));
                        });
                      }));
  }
}

}  // namespace

// Schemes are told apart by address and not by content, so a copy of the upstream scheme would get
// the bundled table. The returned span points into constants of static lifetime and may be kept.
std::span<CommandSpec const> command_table(Scheme const& scheme) {
  if (&scheme == &upstream_scheme()) return kUpstreamCommands;
  return kBundledCommands;
}

// The resource folder is looked up on each call of the returned function and not once here.
// Without such a folder the answer is empty. Otherwise the path is only joined, so the caller has
// to find out whether anything exists there.
std::function<std::optional<std::filesystem::path>(std::string_view)> resource_resolver() {
  return [](std::string_view relative) -> std::optional<std::filesystem::path> {
    auto const base = platform::resource_dir();
    if (!base) return std::nullopt;
    // The argument must really be relative: joining an absolute path with operator/ drops the
    // base.
    return *base / std::filesystem::path(std::string(relative));
  };
}

// The scheme is kept by address, so pass one that lives as long as the application, such as the
// object behind upstream_scheme(). The context is taken by value and moved into the shared state.
void install_llamacpp_plugin(shell::App& app, Scheme const& scheme, PluginContext context) {
  // Has to come before the context is moved. From here on the engine is never null, which remote()
  // and the manifest command rely on, and all commands of this plugin share it.
  if (!context.engine) context.engine = std::make_shared<http::Engine>();
  auto plugin = std::make_shared<Plugin>(Plugin{&scheme, std::move(context)});
  auto router = std::make_shared<shell::CommandRouter>(app, command_table(scheme));
  // All handlers are bound before the plugin is added to the application, so no call can reach a
  // router that is only partly filled.
  bind_commands(*router, plugin);
  (void)app.plugins().add(std::string(scheme.plugin),
                          [router, plugin](std::string_view command, shell::CommandCall&& call) {
                            // The router knows commands by the short names of the table, so the
                            // call's name is swapped for the short one and the full one is kept
                            // aside.
                            std::string full = std::move(call.name);
                            call.name = std::string(command);
                            if (router->route(std::move(call))) return true;
                            // An unrouted call is handed back with its full name, as it came in.
                            // This relies on route leaving the rest of the call alone when it
                            // returns false, although it is passed as an rvalue.
                            call.name = std::move(full);
                            return false;
                          });
}

// Gives a path only in builds without NDEBUG that also define the source folder macro. In other
// builds the result is empty, and an InstallContext filled from it has no development fallback.
std::optional<std::filesystem::path> upstream_dev_source_dir() {
#if !defined(NDEBUG) && defined(QC_LLAMACPP_UPSTREAM_SOURCE_DIR)
  return std::filesystem::path(QC_LLAMACPP_UPSTREAM_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace qc::llamacpp
