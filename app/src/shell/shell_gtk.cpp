// The GTK 3 + WebKitGTK 4.1 backend of the window shell.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pages/serve.hpp"
#include "shell/host_values.hpp"
#include "shell/shell.hpp"

namespace vostel_recorder_app_lib::shell {
namespace {

// Deleter behind GObjectPtr. The pointer takes over one reference its creator already owns and
// drops it at the end of its scope; wrapping a borrowed object would release a reference that
// belongs to someone else.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Holds what a late answer needs, and lets go of it whether or not the answer was ever sent.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references, because the reply and the context handed to a signal handler are
  // borrowed and the answer may be sent long after that handler returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A copy would hold the same two raw pointers and release each of them twice, so holders share
  // one object through a shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// The app's mark as a pixbuf; nothing unless it is the 32 x 32 RGBA drawing.
GObjectPtr<GdkPixbuf> icon_pixbuf(std::span<const unsigned char> icon) {
  // 32 x 32 pixels of 4 bytes is 4096 bytes; any other size, empty included, gives no icon and the
  // callers then leave the window without one. The row stride of 128 below is 32 x 4, so rows
  // follow each other without padding.
  if (icon.size() != 32 * 32 * 4) return nullptr;
  // Copies the drawing, so the pixbuf does not depend on how long the span's memory lives.
  GBytes* bytes = g_bytes_new(icon.data(), icon.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128));
  g_bytes_unref(bytes);
  return pixbuf;
}

// A variable that is set but empty counts as no display.
bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Starts GTK under the identifier: X11's WM_CLASS (name and class) and Wayland's app id, by which a dock ties
// a window to the desktop entry. False without a display.
bool start_gtk(const std::string& identifier) {
  // Set once: the failure dialog of a shell that runs finds it set already.
  if (!identifier.empty() && g_strcmp0(g_get_prgname(), identifier.c_str()) != 0)
    g_set_prgname(identifier.c_str());
  // The check variant returns false without a display, where gtk_init would end the process before
  // the caller could report anything.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // GTK's start sets the class from the program name with a capital first letter; the entry names it as is.
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  return true;
}

std::string page_origin() {
  return std::string(host::page_scheme) + "://" + std::string(host::page_host);
}

// Keeps one Window per label and turns GTK and WebKit signals into calls on the Shell base. The
// handlers get a raw Window pointer as their data, which holds good until on_destroy erases the
// map entry; code that runs after a destroy must look the label up again.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(Config config) : Shell(std::move(config)) {}

  ~GtkShell() override {
    // Set before the first destroy, so that on_destroy does not report the last window as closed
    // while the shell itself is going away. Each gtk_widget_destroy runs on_destroy at once, which
    // erases the entry; that is what ends the loop below.
    closing_down_ = true;
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    // These sources carry this shell as their data, so they must not outlive it.
    for (const guint id : signal_sources_) g_source_remove(id);
  }

  // The part of the start that can fail. It must succeed before a window is made, since build_view
  // needs the web context set up here.
  Result<void> init() {
    if (!start_gtk(config().identifier)) return vostel::fail("geen beeldscherm beschikbaar");
    // WebKit's DMA-BUF renderer shows a blank view with the NVIDIA driver on X11.
    GdkDisplay* display = gdk_display_get_default();
    if (display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display" &&
        std::filesystem::exists("/sys/module/nvidia") && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
      // Done before the web context and its views exist, because the processes WebKit starts
      // inherit the environment as it is at that moment. A value the user set, even "0", is left
      // alone.
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    }
    context_.reset(webkit_web_context_new());
    const std::string scheme(host::page_scheme);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The platform's quit on Linux: these signals end the app like Quit from a menu would.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib runs this callback from the main loop and not inside the signal handler, so it may do
      // ordinary work such as taking locks or allocating. The ids are kept for the destructor.
      signal_sources_.push_back(g_unix_signal_add(signal_number, &GtkShell::on_unix_signal, this));
    }
    return {};
  }

 protected:
  // Hands a task from whichever thread to the main loop; g_idle_add_full may be called from other
  // threads. The task moves to the heap because the C callback carries just one pointer, and the
  // destroy notifier deletes it once the source goes, whether or not it ran. Without a running
  // loop the task waits.
  bool post_impl(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  // Builds the window hidden, connects its handlers, files it under its label and only then makes
  // a view and shows it. A show before the handlers were connected would miss on_show.
  Result<void> create_window_impl(const WindowDefinition& definition) override {
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = definition.label;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, definition.title.c_str());
    gtk_window_set_default_size(gtk_window, definition.width, definition.height);
    // The mask names the minimum size alone, so GTK ignores the other, zeroed fields.
    GdkGeometry hints{};
    hints.min_width = definition.min_width;
    hints.min_height = definition.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(gtk_window, definition.resizable);
    gtk_window_set_decorated(gtk_window, definition.decorations);
    gtk_window_set_focus_on_map(gtk_window, definition.focus);
    gtk_window_set_accept_focus(gtk_window, definition.focus);
    gtk_window_set_skip_taskbar_hint(gtk_window, definition.skip_taskbar);
    if (auto pixbuf = icon_pixbuf(config().icon_rgba)) gtk_window_set_icon(gtk_window, pixbuf.get());

    window->uri = page_origin() + "/" + definition.page;

    // The Window sits on the heap, so this address stays the same when its unique_ptr moves into
    // the map below.
    g_signal_connect(window->window, "show", G_CALLBACK(&GtkShell::on_show), window.get());
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), window.get());
    g_signal_connect(window->window, "notify::is-active", G_CALLBACK(&GtkShell::on_active), window.get());
    g_signal_connect(window->window, "key-press-event", G_CALLBACK(&GtkShell::on_key), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), window.get());

    // Both pointers are taken before the move, which leaves the local unique_ptr empty.
    Window* made = window.get();
    GtkWidget* widget = window->window;
    windows_.emplace(definition.label, std::move(window));
    // With views_on_first_show set and the window not visible, no web view is made yet: on_show
    // builds it later through bring_page. In the other cases the view exists before the show, and
    // bring_page finds nothing left to do.
    if (!config().views_on_first_show || definition.visible) build_view(*made);
    if (definition.visible) gtk_widget_show(widget);
    return {};
  }

  Result<void> show_impl(std::string_view label) override {
    Window* window = find(label);
    if (!window) return vostel::fail(missing(label));
    // For a hidden window this already runs on_show and so bring_page. The second call then finds
    // a view and no lost page, and does nothing.
    gtk_widget_show(window->window);
    bring_page(*window);  // also when the window was shown already
    return {};
  }
  Result<void> hide_impl(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Result<void> unminimise_impl(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result<void> focus_impl(std::string_view label) override {
    // Presenting a hidden window also shows it, so this path too reaches on_show and builds a
    // deferred view.
    return with_window(label, [](GtkWindow* w) { gtk_window_present(w); });
  }
  Result<void> skip_taskbar_off_impl(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, FALSE); });
  }
  Result<void> close_impl(std::string_view label) override {
    // Goes through the delete event, so on_delete can still refuse it. GTK sends that event later
    // from the main loop: success here means the close was asked for, not that the window is gone.
    return with_window(label, [](GtkWindow* w) { gtk_window_close(w); });
  }
  Result<bool> is_visible_impl(std::string_view label) override {
    Window* window = find(label);
    if (!window) return vostel::fail(missing(label));
    // Reads the widget's own flag, so a minimised window still counts as visible.
    return gtk_widget_get_visible(window->window) != FALSE;
  }
  Result<bool> is_focused_impl(std::string_view label) override {
    Window* window = find(label);
    if (!window) return vostel::fail(missing(label));
    return gtk_window_is_active(GTK_WINDOW(window->window)) != FALSE;
  }
  bool has_window_impl(std::string_view label) override { return find(label) != nullptr; }
  Result<void> evaluate_impl(std::string_view label, const std::string& script) override {
    Window* window = find(label);
    if (!window) return vostel::fail(missing(label));
    if (!window->view) return vostel::fail("Venster heeft nog geen pagina: " + std::string(label));
    // Runs without a callback: success means WebKit was given the script, and an error thrown
    // inside it is not reported back.
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  void run_loop_impl() override { gtk_main(); }
  void quit_loop_impl() override {
    // gtk_main_quit may be called only while a loop runs, so a quit outside one does nothing.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    std::string uri;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // none until the window is first shown, when so configured
    // A reference of our own beside the view's, so that on_destroy can still disconnect the
    // message handler.
    GObjectPtr<WebKitUserContentManager> content;
    bool page_gone = false;  // the web process ended and the page is not loaded again yet
    // Zero when no reload is waiting. The id must be cleared as soon as its source ends, or a
    // later g_source_remove would name a source that no longer exists.
    guint reload_source = 0;
    ReloadBackoff backoff;
  };

  // Makes the web view and starts its page. The script, the message handler and the load signals
  // are all in place before the load at the end, so the first document already finds the page API
  // and its start is reported. Call it once per window: bring_page checks for an existing view
  // first.
  void build_view(Window& window) {
    window.content.reset(webkit_user_content_manager_new());
    const std::string api = page_script_api();
    WebKitUserScript* script =
        webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content.get(), script);
    webkit_user_script_unref(script);
    const std::string handler(host::ipc_object);
    const std::string signal = "script-message-with-reply-received::" + handler;
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(window.content.get(), signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(),
                                                                           handler.c_str(), nullptr);
    // Both properties can be given only at construction, hence g_object_new. The container takes
    // over the new view's floating reference, so the window owns it and the view pointer is not
    // released by hand.
    window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                               "user-content-manager", window.content.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
    // Showing the window does not show its children, so the view needs a show of its own.
    gtk_widget_show(GTK_WIDGET(window.view));
    g_signal_connect(window.view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated),
                     &window);
    webkit_web_view_load_uri(window.view, window.uri.c_str());
  }

  // Loads the window's first address again, not the page it had reached. A waiting timer is
  // cancelled first, so a show that reloads early is not followed by a second load.
  static void load_again(Window& window) {
    if (window.reload_source != 0) g_source_remove(window.reload_source);
    window.reload_source = 0;
    window.page_gone = false;
    webkit_web_view_load_uri(window.view, window.uri.c_str());
  }

  static const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "vastgelopen";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "te veel geheugen";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "beëindigd door de app";
    }
    // Also covers values a newer WebKit may add.
    return "onbekende reden";
  }

  static std::string missing(std::string_view label) { return "Venster bestaat niet: " + std::string(label); }

  Window* find(std::string_view label) {
    // The map's std::less<> compares a string_view directly, without building a std::string for
    // each lookup.
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  template <class F>
  Result<void> with_window(std::string_view label, F&& action) {
    Window* window = find(label);
    if (!window) return vostel::fail(missing(label));
    action(GTK_WINDOW(window->window));
    return {};
  }

  // Answers a request for the app's own scheme from the pages in the config. Without pages each
  // request gets a 404, and a missing path is served as the empty path.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    pages::Served served = self->config().pages
                               ? pages::serve(*self->config().pages, self->config().policy, path ? path : "")
                               : pages::Served{404, "text/plain; charset=utf-8", "Geen paginabestanden", {}};
    const gsize size = served.body.size();
    // Copies the body, because WebKit may read the stream after this function has returned and
    // served is gone.
    GBytes* bytes = g_bytes_new(served.body.data(), size);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
    if (served.policy) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", served.policy->c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Passes a page's message to on_message together with a way to answer later. Returning TRUE
  // tells WebKit that the reply is taken care of, even when it has not been sent yet.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // A std::function must be copyable and PendingReply is not, so copies of this lambda share
    // one. The last copy to go releases the reply and the context, answered or not.
    Reply::Deliver deliver = [pending](std::string envelope) {
      GObjectPtr<JSCValue> answer(jsc_value_new_string(pending->context, envelope.c_str()));
      webkit_script_message_reply_return_value(pending->reply, answer.get());
    };
    std::string message;
    // A message that is not a string goes on as empty text rather than being converted, so
    // on_message still gets it and holds the reply.
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message = text ? text : "";
      g_free(text);
    }
    const gchar* uri = webkit_web_view_get_uri(window->view);
    window->shell->on_message(window->label, uri ? uri : "", message, std::move(deliver));
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) window->shell->on_page_load(window->label, LoadKind::started);
    // The steps between start and finish are not passed on. WebKit also sends this event after a
    // load that failed, so finished does not mean the page is there.
    if (event == WEBKIT_LOAD_FINISHED) window->shell->on_page_load(window->label, LoadKind::finished);
  }

  // Whatever ended it, the page comes back; the band would otherwise look at an empty window all evening.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->page_gone = true;
    const auto delay = window->backoff.next(ReloadBackoff::Clock::now());
    // A second end before the reload replaces the waiting timer, which keeps at most one per
    // window.
    if (window->reload_source != 0) g_source_remove(window->reload_source);
    window->reload_source = g_timeout_add(
        static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* window = static_cast<Window*>(data);
          // Cleared before load_again, which would otherwise remove the very source that is
          // running now; the return value below already ends it.
          window->reload_source = 0;
          load_again(*window);
          return G_SOURCE_REMOVE;
        },
        window);
    window->shell->on_web_process_ended(window->label, termination_reason(reason));
  }

  // The first show builds a deferred web view; a show while the page is gone loads it without waiting.
  void bring_page(Window& window) {
    if (!window.view) {
      build_view(window);
    } else if (window.page_gone) {
      load_again(window);
    }
  }

  static void on_show(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->bring_page(*window);
  }

  // The event is read back after on_window_event, so its receiver decides. TRUE stops GTK there
  // and the window stays; FALSE lets GTK destroy it, which leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WindowEvent event{WindowEvent::Kind::close_requested};
    window->shell->on_window_event(window->label, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_active(GObject* object, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WindowEvent event{WindowEvent::Kind::focus_changed, gtk_window_is_active(GTK_WINDOW(object)) != FALSE};
    window->shell->on_window_event(window->label, event);
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer data) {
    // The mask drops Caps Lock and Num Lock from the state but keeps Shift and Alt. So Ctrl+Q
    // works with Caps Lock on, when the key arrives as a capital Q, while Ctrl+Shift+Q does not
    // match.
    const bool control = (key->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
    if (control && (key->keyval == GDK_KEY_q || key->keyval == GDK_KEY_Q)) {
      static_cast<Window*>(data)->shell->on_platform_quit();
      // Stops the key here, before it reaches the web view.
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Read now, because the erase below frees the window while the shell is still needed after it.
    GtkShell* self = window->shell;
    // The view may keep the content manager alive for a while, and its handler holds a pointer to
    // this window.
    if (window->content) g_signal_handlers_disconnect_by_data(window->content.get(), window);
    if (window->reload_source != 0) g_source_remove(window->reload_source);
    const auto it = self->windows_.find(window->label);
    if (it != self->windows_.end()) self->windows_.erase(it);  // frees window
    if (self->windows_.empty() && !self->closing_down_) self->on_last_window_closed();
  }

  static gboolean on_unix_signal(gpointer data) {
    static_cast<GtkShell*>(data)->on_platform_quit();
    // Keeps the watch, so a second signal during a slow quit comes here too instead of ending the
    // process at once.
    return G_SOURCE_CONTINUE;
  }

  GObjectPtr<WebKitWebContext> context_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<guint> signal_sources_;
  bool closing_down_ = false;
};

}  // namespace

void report_start_failure(const std::string& message, std::span<const unsigned char> icon_rgba,
                          const std::string& identifier) {
  // Written before anything touches GTK, so the message is out even without a display.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (!display_named() || !start_gtk(identifier)) return;
  // The message goes in as an argument and not as the format, so a percent sign in it is shown as
  // it is.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  const std::string title(start_failure_title);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (auto pixbuf = icon_pixbuf(icon_rgba)) gtk_window_set_icon(GTK_WINDOW(dialog), pixbuf.get());
  // A quit from outside (logout, SIGTERM) must not wait for a click that never comes.
  std::vector<guint> sources;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    sources.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          // Ends gtk_dialog_run, whose own loop dispatches these sources, as a click would.
          gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
          return G_SOURCE_CONTINUE;
        },
        dialog));
  }
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // Removed before the dialog is destroyed, because they hold a bare pointer to it.
  for (const guint id : sources) g_source_remove(id);
  gtk_widget_destroy(dialog);
}

// Construction and init are separate because a constructor cannot return an error. When init fails
// the half-started shell is destroyed here and the caller gets only the error.
Result<std::unique_ptr<Shell>> make_shell(Config config) {
  auto shell = std::make_unique<GtkShell>(std::move(config));
  if (auto ready = shell->init(); !ready) return vostel::fail(ready.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace vostel_recorder_app_lib::shell
