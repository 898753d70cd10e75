/*
 * Turns a window's configured address into a page path and keeps the label-to-window registry,
 * whose map is read and changed only under one mutex and which hands out shared owners or copies,
 * so a result stays usable after a later remove().
 */
#include "platform/shell/window.h"

#include "platform/shell/page_path.h"

namespace qc::shell {

// An address without a leading slash gains one, so "settings" gives "/settings".
std::string window_page_path(std::string_view url) {
  if (url.empty() || url == "index.html" || url == "/index.html") return "/";
  std::string path;
  if (!url.starts_with("/")) path = "/";
  path += url;
  return path;
}

void Windows::add(std::shared_ptr<Window> window) {
  if (!window) return;
  std::lock_guard const lock(m_mutex);
  // A window whose label is already present replaces the earlier entry.
  m_windows[window->label()] = std::move(window);
}

void Windows::remove(std::string_view label) {
  std::lock_guard const lock(m_mutex);
  auto const it = m_windows.find(label);
  if (it != m_windows.end()) m_windows.erase(it);
}

std::shared_ptr<Window> Windows::get(std::string_view label) const {
  std::lock_guard const lock(m_mutex);
  auto const it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Windows::list() const {
  std::lock_guard const lock(m_mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto const& [label, w] : m_windows) out.push_back(w);
  return out;
}

std::vector<std::string> Windows::labels() const {
  std::lock_guard const lock(m_mutex);
  std::vector<std::string> out;
  for (auto const& [label, w] : m_windows) out.push_back(label);
  return out;
}

}  // namespace qc::shell
