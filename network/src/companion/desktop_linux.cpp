/*
 * Starts an installed program through its desktop entry, using GIO. The entry's own action is
 * launched when it lists the one asked for; otherwise a second app info is built from its command
 * with the argument appended. Both ways use one launch context, whose signal sets a local flag,
 * and without that flag the result is failed.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include "desktop.hpp"

namespace vostel_network::companion::desktop {
namespace {

// Gives back the one reference the owner holds; unique_ptr never calls this for null.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};

bool has_action(GDesktopAppInfo* info, const std::string& action) {
  // The list ends with a null pointer and belongs to the app info, so it is not freed here.
  for (const gchar* const* name = g_desktop_app_info_list_actions(info); name != nullptr && *name != nullptr;
       ++name) {
    if (action == *name) return true;
  }
  return false;
}

void note_launched(GAppLaunchContext*, GAppInfo*, GVariant*, gpointer launched) {
  *static_cast<bool*>(launched) = true;
}

}  // namespace

Started start_in_background(const std::string& entry, const std::string& action,
                            const std::string& argument) {
  Owned<GDesktopAppInfo> info(g_desktop_app_info_new(entry.c_str()));
  if (!info) return Started::not_installed;
  // Starting an action reports no failure of its own; the context says whether a program was spawned.
  Owned<GAppLaunchContext> context(g_app_launch_context_new());
  bool launched = false;
  g_signal_connect(context.get(), "launched", G_CALLBACK(note_launched), &launched);
  if (has_action(info.get(), action)) {
    g_desktop_app_info_launch_action(info.get(), action.c_str(), context.get());
    return launched ? Started::started : Started::failed;
  }
  const char* command = g_app_info_get_commandline(G_APP_INFO(info.get()));
  if (command == nullptr) return Started::failed;
  GError* raw_error = nullptr;
  // The launch below passes no files, so a file code such as %U in the command expands to nothing.
  Owned<GAppInfo> with_argument(g_app_info_create_from_commandline(
      (std::string(command) + " " + argument).c_str(), nullptr, G_APP_INFO_CREATE_NONE, &raw_error));
  std::unique_ptr<GError, FreeError> error(raw_error);
  if (!with_argument) return Started::failed;
  // GLib requires the error location to be null on entry.
  raw_error = nullptr;
  const bool ok = g_app_info_launch(with_argument.get(), nullptr, context.get(), &raw_error);
  error.reset(raw_error);
  return ok && launched ? Started::started : Started::failed;
}

}  // namespace vostel_network::companion::desktop
