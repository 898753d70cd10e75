/*
 * Wraps another logger and hands errors as events, and warnings and infos as breadcrumbs, to the
 * report hooks before passing the record on. The level alone decides on a report, so a record that
 * the inner logger's target limits reject can still be reported. The inner logger therefore has to
 * apply its own filter again in log().
 */
#include "utils/log_reporting.h"

#include <utility>

namespace qc::log {

ReportAction report_level_filter(Level level) {
  switch (level) {
    case Level::Error:
      return ReportAction::ErrorEvent;
    case Level::Warn:
    case Level::Info:
      return ReportAction::Breadcrumb;
    case Level::Debug:
    case Level::Trace:
      break;
  }
  return ReportAction::Nothing;
}

ReportingLogger::ReportingLogger(std::unique_ptr<Logger> inner, SharedSlot<ReportHooks> const& hooks)
    : m_inner(std::move(inner)), m_hooks(hooks) {}

bool ReportingLogger::enabled(std::string_view target, Level level) const {
  return m_inner->enabled(target, level) || report_level_filter(level) != ReportAction::Nothing;
}

void ReportingLogger::log(Record const& record) {
  ReportAction const action = report_level_filter(record.level);
  if (action != ReportAction::Nothing) {
    // The shared copy keeps the hooks alive for this call even if they are replaced meanwhile.
    if (auto hooks = m_hooks.get()) {
      // The hooks belong to another module; whatever they throw stays here.
      try {
        if (action == ReportAction::ErrorEvent)
          hooks->capture_error(record.target, record.message);
        else
          hooks->add_breadcrumb(record.target, record.level, record.message);
      } catch (...) {}
    }
  }
  m_inner->log(record);
}

void ReportingLogger::flush() { m_inner->flush(); }

}  // namespace qc::log
