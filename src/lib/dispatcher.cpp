/*
 * Joins the command table to the application: bind fills rows of the router built over that table,
 * and once attach has run, calls reaching the app pass through dispatch_command to those rows.
 */
#include "lib/dispatcher.h"

#include "utils/log.h"

#include <cstdio>
#include <cstdlib>

namespace qc::lib {

Dispatcher::Dispatcher(shell::App& app) : m_app(app), m_router(app, command_table()) {}

void Dispatcher::bind(std::string_view name, shell::Binding binding) {
  auto bound = m_router.bind(name, std::move(binding));
  if (!bound) {
    QC_LOG_ERROR("app_lib", "command binding failed: {}", bound.error());
    std::fprintf(stderr, "command binding failed: %s\n", bound.error().c_str());
    std::abort();
  }
}

bool Dispatcher::dispatch_command(shell::CommandCall&& call) { return m_router.route(std::move(call)); }

void Dispatcher::attach() {
  // The routine captures a bare this, so the dispatcher must outlive any call the app makes
  // through it.
  m_app.set_command_routine([this](shell::CommandCall&& call) { return dispatch_command(std::move(call)); });
}

std::vector<std::string_view> Dispatcher::bound_names() const {
  std::vector<std::string_view> out;
  for (auto const& spec : command_table())
    if (m_router.is_bound(spec.name())) out.push_back(spec.name());
  return out;
}

}  // namespace qc::lib
