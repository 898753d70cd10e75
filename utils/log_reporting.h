#pragma once

// The error-report bridge around the logger: every record first takes the action of
// report_level_filter (an error event, a breadcrumb or nothing), then goes to the inner
// logger in every case.

#include "utils/log.h"
#include "utils/log_record.h"

#include <memory>

namespace qc::log {

enum class ReportAction : std::uint8_t { ErrorEvent, Breadcrumb, Nothing };

// ERROR → an error event; WARN and INFO → a breadcrumb; DEBUG and TRACE → nothing.
[[nodiscard]] ReportAction report_level_filter(Level level);

class ReportingLogger final : public Logger {
 public:
  // `hooks` is owned by the caller (the process-wide slot) and outlives this logger.
  ReportingLogger(std::unique_ptr<Logger> inner, SharedSlot<ReportHooks> const& hooks);

  // True when the inner logger takes the record or when it would be reported.
  [[nodiscard]] bool enabled(std::string_view target, Level level) const override;
  void log(Record const& record) override;
  void flush() override;

  [[nodiscard]] Logger& inner() { return *m_inner; }

 private:
  std::unique_ptr<Logger> m_inner;
  SharedSlot<ReportHooks> const& m_hooks;
};

}  // namespace qc::log
