#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vostel_recorder_app_lib::grants {

// One granted shell operation of the capability `default`.
struct Grant {
  std::string_view
      group;  // "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"
  std::string_view operation;  // e.g. "title"
  std::string_view window_pattern;
};

// The 92 grants, ascending by group and operation.
std::span<const Grant> table();

// The permission name of a grant: "allow-" and the operation with hyphens for underscores.
std::string permission(const Grant& grant);

// A window label pattern: "*" matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

// A page URI of the application's own local pages (the page scheme on its one host).
bool is_local_origin(std::string_view uri);

enum class Access { command, refused };

// The check of one page call: the calling window must match the capability's window pattern and the page
// must be the app's own; a shell operation ("plugin:<group>|<operation>") is refused, granted or not, as this
// shell offers the page none; every other name goes to the command handler without a lookup.
Access check(std::string_view window_label, std::string_view page_uri, std::string_view command);

// Whether a shell operation would pass the grant table for this window and page.
bool granted(std::string_view window_label, std::string_view page_uri, std::string_view group,
             std::string_view operation);

}  // namespace vostel_recorder_app_lib::grants
