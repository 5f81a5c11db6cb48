// The reference for the window start: the least a GTK + WebKitGTK program does to show one static page from
// a custom scheme and answer the page's invoke calls. Usage: vostel_bench_minimal_webview FOLDER SCRIPT
// [ANSWER]. After the load it evaluates SCRIPT, as the app's self-check mode does. Without ANSWER every
// invoke call's args.result is written to FOLDER/result.json and answered with null; with it, every call is
// answered with the JSON in that file and nothing is written, as a polling page's host does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "vostel/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view page = R"(<!DOCTYPE html>
<html lang="nl">
<head><meta charset="utf-8"><title>VOSTEL Divodovo</title></head>
<body><main><h1>VOSTEL Divodovo</h1></main></body>
</html>
)";

constexpr const char* invoke_api = R"((function () {
  var channel = window.webkit.messageHandlers.vostelHost;
  window.vostelHost = {
    invoke: function (command, args) {
      return channel.postMessage(JSON.stringify({ cmd: command, args: args }));
    }
  };
})();)";

struct Program {
  fs::path folder;
  std::string script;
  std::optional<std::string> answer;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const auto* program = static_cast<Program*>(data);
  if (program->answer) {
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), program->answer->c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  const auto message = vostel::json::parse_strict(text ? text : "");
  g_free(text);
  if (message && message->is_object() && message->contains("args")) {
    const auto& args = (*message)["args"];
    {
      std::ofstream out(program->folder / "result.next", std::ios::binary | std::ios::trunc);
      out << (args.is_object() && args.contains("result") ? args["result"] : args).dump();
    }
    fs::rename(program->folder / "result.next", program->folder / "result.json");
  }
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto* program = static_cast<Program*>(data);
  webkit_web_view_evaluate_javascript(view, program->script.c_str(),
                                      static_cast<gssize>(program->script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER SCRIPT [ANSWER]\n", argv[0]);
    return 2;
  }
  const auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Program program{argv[1], read(argv[2]), std::nullopt};
  if (argc == 4) program.answer = read(argv[3]);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "vostel", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* api =
      webkit_user_script_new(invoke_api, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  g_signal_connect(content, "script-message-with-reply-received::vostelHost", G_CALLBACK(on_message),
                   &program);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vostelHost", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "VOSTEL Divodovo");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 760);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &program);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vostel://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
