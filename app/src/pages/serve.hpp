#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_table.hpp"

namespace vostel_recorder_app_lib::pages {

// Turns a request path of the page scheme into the key of the file to serve: trailing "/" off,
// percent-decoded, then the path, path + ".html", path + "/index.html" and "index.html" in turn.
// Nothing only when not even "/index.html" exists.
std::optional<std::string> resolve(std::string_view request_path,
                                   const std::function<bool(std::string_view key)>& exists);

// Percent-decodes a path; bytes that are not valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view path);

// The description's policy with the hashes appended to script-src after 'self'.
std::string served_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

struct Served {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // the Content-Security-Policy header, for HTML pages only
};

// The whole answer to one request of the page scheme.
Served serve(const PageTable& table, std::string_view policy, std::string_view request_path);

}  // namespace vostel_recorder_app_lib::pages
