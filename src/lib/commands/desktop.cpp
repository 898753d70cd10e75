/*
 * Binds the artifact, tray and file-dialog commands, and holds the decoding and judging that the
 * dialogs need. The `options` argument is decoded into DialogOpenOptions before the handler runs;
 * run_dialog turns it into the shell's dialog options, times the back-end call and passes the
 * outcome to judge_dialog. Back-end errors are only logged at debug level, so the answer rests on
 * the chosen paths and the elapsed time alone. The decoders stop at the first wrong value and
 * return its reason as text.
 */
#include "lib/commands/desktop.h"

#include "core/artifact/artifact.h"
#include "core/tray_status/tray_status.h"
#include "lib/commands/commands_internal.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <filesystem>

namespace qc::lib {

namespace {

using shell::Json;

constexpr std::string_view kDialogTarget = "app_lib::core::filesystem::commands";

// Words the value that was found for an "invalid type" message. Booleans, strings and numbers
// carry their value, arrays and objects only their kind: 3 gives "integer `3`", [3] gives
// "sequence".
std::string type_of(Json const& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "unit value";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::string:
      return fmt::format("string \"{}\"", j.get<std::string>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", j.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the number 5 where "a boolean" was expected, the text is "invalid type: integer `5`,
// expected a boolean".
std::string invalid_type(Json const& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_of(j), expected);
}

// Null gives an empty optional inside a successful result, which keeps "not given" apart from a
// value of the wrong type. Nothing is converted: 0 and "true" are refused.
tl::expected<std::optional<bool>, std::string> opt_bool(Json const& j) {
  if (j.is_null()) return std::optional<bool>();
  if (!j.is_boolean()) return tl::make_unexpected(invalid_type(j, "a boolean"));
  return std::optional<bool>(j.get<bool>());
}

tl::expected<std::string, std::string> text(Json const& j) {
  if (!j.is_string()) return tl::make_unexpected(invalid_type(j, "a string"));
  return j.get<std::string>();
}

// One element that is not a string fails the whole list, so no partial list comes back. An empty
// array is a valid empty list.
tl::expected<std::vector<std::string>, std::string> texts(Json const& j) {
  if (!j.is_array()) return tl::make_unexpected(invalid_type(j, "a sequence"));
  std::vector<std::string> out;
  for (Json const& e : j) {
    auto t = text(e);
    if (!t) return tl::make_unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Accepts ["Images", ["png", "jpg"]] or {"name": "Images", "extensions": ["png", "jpg"]}. Unlike
// the fields of DialogOpenOptions, both values are required in either form, and null cannot stand
// in for them because text() and texts() refuse it.
tl::expected<DialogFilter, std::string> decode_filter(Json const& j) {
  DialogFilter f;
  if (j.is_array()) {
    if (j.size() != 2)
      return tl::make_unexpected(
          fmt::format("invalid length {}, expected struct DialogFilter with 2 elements", j.size()));
    auto name = text(j[0]);
    if (!name) return tl::make_unexpected(std::move(name).error());
    auto ext = texts(j[1]);
    if (!ext) return tl::make_unexpected(std::move(ext).error());
    return DialogFilter{std::move(*name), std::move(*ext)};
  }
  if (!j.is_object()) return tl::make_unexpected(invalid_type(j, "struct DialogFilter"));
  auto const name = j.find("name");
  if (name == j.end()) return tl::make_unexpected(std::string("missing field `name`"));
  // Both keys are looked up before either value is checked, so a missing `extensions` is reported
  // ahead of a `name` of the wrong type.
  auto const ext = j.find("extensions");
  if (ext == j.end()) return tl::make_unexpected(std::string("missing field `extensions`"));
  auto n = text(*name);
  if (!n) return tl::make_unexpected(std::move(n).error());
  auto e = texts(*ext);
  if (!e) return tl::make_unexpected(std::move(e).error());
  return DialogFilter{std::move(*n), std::move(*e)};
}

// Null gives no list and [] gives a present but empty one; file_dialog_options adds no filter in
// either case.
tl::expected<std::optional<std::vector<DialogFilter>>, std::string> opt_filters(Json const& j) {
  if (j.is_null()) return std::optional<std::vector<DialogFilter>>();
  if (!j.is_array()) return tl::make_unexpected(invalid_type(j, "a sequence"));
  std::vector<DialogFilter> out;
  for (Json const& e : j) {
    auto f = decode_filter(e);
    if (!f) return tl::make_unexpected(std::move(f).error());
    out.push_back(std::move(*f));
  }
  return std::optional<std::vector<DialogFilter>>(std::move(out));
}

tl::expected<std::optional<std::string>, std::string> opt_text(Json const& j) {
  if (j.is_null()) return std::optional<std::string>();
  auto t = text(j);
  if (!t) return tl::make_unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace

tl::expected<DialogOpenOptions, std::string> decode_dialog_open_options(Json const& j) {
  // The four fields in their order, from a map or a sequence.
  Json const null_value = nullptr;
  // Each field starts at the shared null, so a key absent from a map reads exactly like an
  // explicit null. The pointers refer to that local or into `j` and must not leave this call.
  Json const* fields[4] = {&null_value, &null_value, &null_value, &null_value};
  if (j.is_array()) {
    // A sequence needs all four positions, with null for the ones not wanted, as in [true, null,
    // null, null]. So [] is an error while {} is valid.
    if (j.size() != 4)
      return tl::make_unexpected(
          fmt::format("invalid length {}, expected struct DialogOpenOptions with 4 elements", j.size()));
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &j[i];
  } else if (j.is_object()) {
    constexpr std::string_view kKeys[4] = {"multiple", "directory", "defaultPath", "filters"};
    for (std::size_t i = 0; i < 4; ++i)
      if (auto const it = j.find(std::string(kKeys[i])); it != j.end()) fields[i] = &*it;
  } else {
    return tl::make_unexpected(invalid_type(j, "struct DialogOpenOptions"));
  }
  DialogOpenOptions o;
  // The fields are read in their declared order, so with several bad values the first one gives
  // the error. `o` is filled only after all four have passed.
  auto multiple = opt_bool(*fields[0]);
  if (!multiple) return tl::make_unexpected(std::move(multiple).error());
  auto directory = opt_bool(*fields[1]);
  if (!directory) return tl::make_unexpected(std::move(directory).error());
  auto path = opt_text(*fields[2]);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto filters = opt_filters(*fields[3]);
  if (!filters) return tl::make_unexpected(std::move(filters).error());
  o.multiple = *multiple;
  o.directory = *directory;
  o.defaultPath = std::move(*path);
  o.filters = std::move(*filters);
  return o;
}

// A folder request wins over `multiple`, in step with file_dialog_options, which turns `multiple`
// off for a folder. An absent flag counts as false.
std::string_view dialog_label(bool save, DialogOpenOptions const& o) {
  if (save) return "save_dialog";
  if (o.directory.value_or(false)) return "open_dialog (folder)";
  if (o.multiple.value_or(false)) return "open_dialog (files)";
  return "open_dialog (file)";
}

Answer judge_dialog(std::string_view label, bool as_list, std::optional<std::vector<std::string>> const& chosen,
                    std::chrono::nanoseconds elapsed) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // No list and an empty list count alike as nothing chosen.
  std::size_t const count = chosen ? chosen->size() : 0;
  // Chosen paths are accepted before the time is looked at, so a pick made after 50 ms is not
  // taken for a failed dialog.
  if (count > 0) {
    QC_LOG_INFO(kDialogTarget, "{}: {} chosen after {} ms", label, count, ms);
    // The form follows the request and not the count: with `as_list` a single path still comes as
    // a one-element array, otherwise the first path comes as plain text.
    if (as_list) {
      Json list = Json::array();
      for (std::string const& p : *chosen) list.push_back(p);
      return Answer::value(std::move(list));
    }
    return Answer::value(chosen->front());
  }
  // A dialog that never came up returns at once; a person takes longer to cancel.
  if (elapsed < kDialogFailureWindow) {
    // With the window at 300 ms, an empty return after 120 ms ends here, while one after exactly
    // 300 ms is a cancel. The test uses the full nanoseconds; the rounded-down `ms` is only for
    // the log.
    QC_LOG_WARN(kDialogTarget, "{}: came back empty after {} ms, the dialog most likely failed to open", label, ms);
    return Answer::error_text(std::string(kDialogFailed));
  }
  QC_LOG_INFO(kDialogTarget, "{}: cancelled after {} ms", label, ms);
  return Answer::value();
}

namespace {

// Reduces the request to a combination that makes sense: a save dialog gets neither `directory`
// nor `multiple`, and a folder dialog never gets `multiple`, so at most one of the two is set.
shell::FileDialogOptions file_dialog_options(bool save, DialogOpenOptions const& o, std::string window) {
  shell::FileDialogOptions f;
  f.parent_window = std::move(window);
  f.directory = !save && o.directory.value_or(false);
  f.multiple = !save && !f.directory && o.multiple.value_or(false);
  if (o.filters)
    for (DialogFilter const& filter : *o.filters) f.filters.push_back({filter.name, filter.extensions});
  if (o.defaultPath && !o.defaultPath->empty()) {
    f.default_path = *o.defaultPath;
    if (save) {
      // "/home/u/report.txt" gives the folder "/home/u" and the name "report.txt". A bare
      // "report.txt" sets only the name, and "/home/u/" only the folder.
      std::filesystem::path const p(*o.defaultPath);
      if (!p.parent_path().empty()) f.current_folder = p.parent_path().string();
      if (!p.filename().empty()) f.current_name = p.filename().string();
    } else {
      // An open dialog takes the whole given path as its start folder and proposes no name.
      f.current_folder = *o.defaultPath;
    }
  }
  return f;
}

Answer run_dialog(Invocation& inv, bool save) {
  DialogOpenOptions const none;
  // When there is no decoded record, the all-absent `none` stands in, which asks for a single file
  // without filters. It is a named local because `o` may refer to it until the end of the
  // function.
  DialogOpenOptions const* given = inv.record<DialogOpenOptions>("options");
  DialogOpenOptions const& o = given ? *given : none;
  std::string_view const label = dialog_label(save, o);
  shell::FileDialogOptions const f = file_dialog_options(save, o, inv.caller().window_label);
  // Taken from the resolved options rather than from the request, so a folder dialog asked for
  // with `multiple` still answers one path as text.
  bool const as_list = f.multiple;

  // The steady clock does not jump when the system time is changed, which matters because this
  // interval decides between failure and cancel.
  auto const start = std::chrono::steady_clock::now();
  std::optional<std::vector<std::string>> chosen;
  shell::Dialogs* dialogs = inv.app().dialogs();
  if (!dialogs) {
    // `chosen` stays empty and hardly any time passes, so judge_dialog answers this case with the
    // dialog error.
    QC_LOG_DEBUG(kDialogTarget, "{}: no file dialogs in this back-end", label);
  } else if (save) {
    // The result has two layers: an error, or an optional path that is empty when none was chosen.
    // Only a path fills `chosen`; the other two cases are told apart later by time alone.
    auto r = dialogs->save(f);
    if (!r)
      QC_LOG_DEBUG(kDialogTarget, "{}: {}", label, r.error());
    else if (*r)
      chosen = std::vector<std::string>{**r};
  } else {
    auto r = dialogs->open(f);
    if (!r)
      QC_LOG_DEBUG(kDialogTarget, "{}: {}", label, r.error());
    else
      chosen = std::move(*r);
  }
  return judge_dialog(label, as_list, chosen, std::chrono::steady_clock::now() - start);
}

shell::RecordDecoder dialog_options_decoder() {
  return shell::record_decoder<DialogOpenOptions>([](Json const& j) { return decode_dialog_open_options(j); });
}

}  // namespace

void register_desktop_commands(Dispatcher& d) {
  d.bind("set_artifact_html", Binding::sync([](Invocation& inv) {
           artifact::set_artifact_html(artifact::artifact_store(), inv.text("id"), inv.text("html"));
           return Answer::value();
         }));
  d.bind("clear_artifact_html", Binding::sync([](Invocation& inv) {
           artifact::clear_artifact_html(artifact::artifact_store(), inv.text("id"));
           return Answer::value();
         }));
  // Runs on a worker; each menu change goes to the main thread.
  d.bind("update_tray_status",
         Binding::sync([](Invocation& inv) {
           auto updated =
               tray_status::update_tray_status(inv.app(), *inv.record<tray_status::TrayStatusPayload>("payload"));
           if (!updated) return Answer::error_text(std::move(updated).error());
           return Answer::value();
         }).decode("payload", shell::record_decoder<tray_status::TrayStatusPayload>([](Json const& j) {
                     return tray_status::decode_tray_status_payload(j);
                   })));
  // The dialog holds its thread until the person answers: the blocking pool.
  d.bind("open_dialog", Binding::blocking([](Invocation& inv) {
                          return run_dialog(inv, false);
                        }).decode("options", dialog_options_decoder()));
  d.bind("save_dialog", Binding::blocking([](Invocation& inv) {
                          return run_dialog(inv, true);
                        }).decode("options", dialog_options_decoder()));
}

}  // namespace qc::lib
