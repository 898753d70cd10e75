#pragma once

#include <string>
#include <string_view>

namespace qc::shell {

// The page path a window loads for its configured `url`: the entry document ("index.html", with
// or without the leading "/") is the main page "/", since the front end routes on the path and
// has no page named after the document; any other url is taken as a path, "/" put in front.
[[nodiscard]] std::string window_page_path(std::string_view url);

}  // namespace qc::shell
