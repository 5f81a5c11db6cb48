/*
 * Decides which calls a page may make, from the label of its window and the URI it was loaded
 * from. check sorts an incoming call into refused or passed on to the command handler and doesn't
 * look at the grant table; granted answers separately whether a shell operation is listed there.
 * Both demand a local page and match the label through label_matches, and both refuse unless every
 * condition holds. The table is constant, so the functions share no changing state.
 */
#include "description/grants.hpp"

#include <array>

#include "shell/host_values.hpp"

namespace vostel_recorder_app_lib::grants {
namespace {

// Serves both as the pattern of every grant and as the pattern in check, so changing it moves the
// two together.
constexpr std::string_view main_window = "main";

// The count is part of the type: one entry too many does not compile, but one too few does and
// leaves an empty grant at the end. Adjust it with every entry added or removed. Lookups scan the
// whole table and don't depend on the order, which table() nevertheless promises its callers.
constexpr std::array<Grant, 92> grants = {{
    {"app", "bundle_type", main_window},
    {"app", "default_window_icon", main_window},
    {"app", "identifier", main_window},
    {"app", "name", main_window},
    {"app", "register_listener", main_window},
    {"app", "remove_listener", main_window},
    {"app", "tauri_version", main_window},
    {"app", "version", main_window},
    {"event", "emit", main_window},
    {"event", "emit_to", main_window},
    {"event", "listen", main_window},
    {"event", "unlisten", main_window},
    {"image", "from_bytes", main_window},
    {"image", "from_path", main_window},
    {"image", "new", main_window},
    {"image", "rgba", main_window},
    {"image", "size", main_window},
    {"menu", "append", main_window},
    {"menu", "create_default", main_window},
    {"menu", "get", main_window},
    {"menu", "insert", main_window},
    {"menu", "is_checked", main_window},
    {"menu", "is_enabled", main_window},
    {"menu", "items", main_window},
    {"menu", "new", main_window},
    {"menu", "popup", main_window},
    {"menu", "prepend", main_window},
    {"menu", "remove", main_window},
    {"menu", "remove_at", main_window},
    {"menu", "set_accelerator", main_window},
    {"menu", "set_as_app_menu", main_window},
    {"menu", "set_as_help_menu_for_nsapp", main_window},
    {"menu", "set_as_window_menu", main_window},
    {"menu", "set_as_windows_menu_for_nsapp", main_window},
    {"menu", "set_checked", main_window},
    {"menu", "set_enabled", main_window},
    {"menu", "set_icon", main_window},
    {"menu", "set_text", main_window},
    {"menu", "text", main_window},
    {"path", "basename", main_window},
    {"path", "dirname", main_window},
    {"path", "extname", main_window},
    {"path", "is_absolute", main_window},
    {"path", "join", main_window},
    {"path", "normalize", main_window},
    {"path", "resolve", main_window},
    {"path", "resolve_directory", main_window},
    {"resources", "close", main_window},
    {"tray", "get_by_id", main_window},
    {"tray", "new", main_window},
    {"tray", "remove_by_id", main_window},
    {"tray", "set_icon", main_window},
    {"tray", "set_icon_as_template", main_window},
    {"tray", "set_menu", main_window},
    {"tray", "set_show_menu_on_left_click", main_window},
    {"tray", "set_temp_dir_path", main_window},
    {"tray", "set_title", main_window},
    {"tray", "set_tooltip", main_window},
    {"tray", "set_visible", main_window},
    {"tray", "set_visible_on_all_workspaces", main_window},
    {"webview", "get_all_webviews", main_window},
    {"webview", "internal_toggle_devtools", main_window},
    {"webview", "webview_position", main_window},
    {"webview", "webview_size", main_window},
    {"window", "activity_name", main_window},
    {"window", "available_monitors", main_window},
    {"window", "current_monitor", main_window},
    {"window", "cursor_position", main_window},
    {"window", "get_all_windows", main_window},
    {"window", "inner_position", main_window},
    {"window", "inner_size", main_window},
    {"window", "internal_toggle_maximize", main_window},
    {"window", "is_always_on_top", main_window},
    {"window", "is_closable", main_window},
    {"window", "is_decorated", main_window},
    {"window", "is_enabled", main_window},
    {"window", "is_focused", main_window},
    {"window", "is_fullscreen", main_window},
    {"window", "is_maximizable", main_window},
    {"window", "is_maximized", main_window},
    {"window", "is_minimizable", main_window},
    {"window", "is_minimized", main_window},
    {"window", "is_resizable", main_window},
    {"window", "is_visible", main_window},
    {"window", "monitor_from_point", main_window},
    {"window", "outer_position", main_window},
    {"window", "outer_size", main_window},
    {"window", "primary_monitor", main_window},
    {"window", "scale_factor", main_window},
    {"window", "scene_identifier", main_window},
    {"window", "theme", main_window},
    {"window", "title", main_window},
}};

}  // namespace

// The span views static storage, so it stays valid for the whole run and may be kept without a
// copy.
std::span<const Grant> table() {
  return grants;
}

// The group is not part of the name: set_icon of "menu" and of "tray" both give "allow-set-icon".
// A caller that needs to tell them apart must add the group itself.
std::string permission(const Grant& grant) {
  std::string out = "allow-";
  for (const char c : grant.operation) out.push_back(c == '_' ? '-' : c);
  return out;
}

// Works through the pattern one character per call, and both strings have to run out together:
// "main" matches neither "main2" nor "mai". Comparison is by byte, so upper and lower case differ.
bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    // Tries each length the star could cover, from nothing up to the whole label; the <= includes
    // the empty rest, so "main*" also matches "main". For "ma*n" and "main", the star meets "in":
    // covering nothing compares "n" with "in" and fails, covering "i" compares "n" with "n" and
    // succeeds.
    for (std::size_t i = 0; i <= label.size(); ++i) {
      if (label_matches(pattern.substr(1), label.substr(i))) return true;
    }
    return false;
  }
  // The empty test must come first, as front() on an empty view is undefined.
  return !label.empty() && pattern.front() == label.front() &&
         label_matches(pattern.substr(1), label.substr(1));
}

bool is_local_origin(std::string_view uri) {
  const std::string origin = std::string(vostel_recorder_app_lib::host::page_scheme) + "://" +
                             std::string(vostel_recorder_app_lib::host::page_host);
  return uri == origin || uri.starts_with(origin + "/");
}

bool granted(std::string_view window_label, std::string_view page_uri, std::string_view group,
             std::string_view operation) {
  if (!is_local_origin(page_uri)) return false;
  // Group, operation and window have to match within one and the same grant; when the loop finds
  // none, the answer is no.
  for (const auto& grant : grants) {
    if (grant.group == group && grant.operation == operation &&
        label_matches(grant.window_pattern, window_label)) {
      return true;
    }
  }
  return false;
}

Access check(std::string_view window_label, std::string_view page_uri, std::string_view command) {
  // The pattern goes first and the label second; swapped, a star in a window's label would act as
  // a wildcard.
  if (!label_matches(main_window, window_label) || !is_local_origin(page_uri)) return Access::refused;
  // Refused by prefix alone, so "plugin:window|title" is turned down although the table lists
  // title for this window.
  if (command.starts_with("plugin:")) return Access::refused;
  // Says only that the caller may ask. An unknown name gets this answer too, and it is the command
  // handler that leaves it untaken.
  return Access::command;
}

}  // namespace vostel_recorder_app_lib::grants
