#include "app_window.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "page_set.h"

namespace pairloom {
namespace {

constexpr const char* kScheme = "pairloom";
constexpr const char* kHandlerName = "pairloom";

// Runs before the page's own script in the top frame of the page set. The page detects the host
// by `window.pairloom`. Arguments are serialised here because a value that WebKit cannot carry
// would leave the reply promise pending forever; the async function turns a throw from
// JSON.stringify into a rejection. A failure the host sends as a JSON record with a `message`
// becomes an error with that message and the record's other fields (`code`, …); every other
// failure keeps its text as the message.
constexpr const char* kBridgeScript = R"JS((() => {
  const port = window.webkit.messageHandlers.pairloom;
  const failure = (error) => {
    const text = error instanceof Error ? error.message : String(error);
    let record = null;
    try {
      record = text.startsWith('{') ? JSON.parse(text) : null;
    } catch {}
    if (record === null || typeof record !== 'object' || typeof record.message !== 'string') {
      return error;
    }
    return Object.assign(new Error(record.message), record);
  };
  const invoke = async (cmd, args) => {
    const request = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    try {
      return await port.postMessage(request);
    } catch (error) {
      throw failure(error);
    }
  };
  Object.defineProperty(window, 'pairloom', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();)JS";

std::string validUtf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

// 1280×820, shrunk to the work area of the monitor the window will open on, less room for the
// title bar and frame that the window manager adds outside this size: on a small screen the
// bottom rows (the report box's buttons) would otherwise open off-screen.
void fitDefaultSize(GtkWindow* window) {
  constexpr int kWidth = 1280, kHeight = 820, kFrameWidth = 16, kFrameHeight = 48;
  int width = kWidth, height = kHeight;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (display && !monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) {
      width = std::min(width, area.width - kFrameWidth);
      height = std::min(height, area.height - kFrameHeight);
    }
  }
  gtk_window_set_default_size(window, width, height);
}

// Only a person's click on a web link leaves the window, and it goes to their own browser: any
// other address, and any page-made navigation, stays refused.
bool isWebAddress(const char* uri) {
  gchar* scheme = g_uri_parse_scheme(uri);
  const bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                              g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return web;
}

// Keeps a reply, and the JavaScript context that its answer is built in, alive until the command
// answers, possibly later from the main loop. Answers at most once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const BridgeResult& result) {
    if (answered_) return;
    answered_ = true;
    if (!result.ok) {
      const std::string message =
          result.value.is_string()
              ? result.value.get_ref<const std::string&>()
              : result.value.dump(-1, ' ', false, Json::error_handler_t::replace);
      webkit_script_message_reply_return_error_message(reply_, validUtf8(message).c_str());
      return;
    }
    const std::string json = result.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(context_, json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

}  // namespace

AppWindow::AppWindow(WindowOptions options) : options_(options) {
  gchar* dataDir = g_build_filename(g_get_user_data_dir(), "pairloom", nullptr);
  gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), "pairloom", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  g_free(dataDir);
  g_free(cacheDir);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // Secure so the page is a secure context; CORS-enabled so fetch works within the set. Never
  // local: that breaks same-scheme fetch.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context_, kScheme, onSchemeRequest, this, nullptr);
  g_signal_connect(context_, "initialize-notification-permissions",
                   G_CALLBACK(onInitializeNotificationPermissions), this);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  content_ = webkit_user_content_manager_new();
  const char* allowList[] = {"pairloom://app/*", nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::pairloom",
                   G_CALLBACK(onScriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr)));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(onShowNotification), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_title(window_, "Pairloom");
  fitDefaultSize(window_);
  gtk_widget_set_size_request(GTK_WIDGET(window_), 380, 560);
  const std::span<const unsigned char> icon = windowIconPng();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader && gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window_, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  if (loader) g_object_unref(loader);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // A WebDriver session ends by closing the page's window, which must end the application. A
  // page of its own calling window.close() must not quit the host.
  if (options_.automation) {
    g_signal_connect_object(view_, "close", G_CALLBACK(gtk_widget_destroy), window_,
                            G_CONNECT_SWAPPED);
  }
}

AppWindow::~AppWindow() {
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void AppWindow::setTitle(const std::string& title) {
  gtk_window_set_title(window_, validUtf8(title).c_str());
}

void AppWindow::serve(const CommandTable& commands) { commands_ = &commands; }

void AppWindow::show() {
  webkit_web_view_load_uri(view_, std::string(kAppPageUri).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void AppWindow::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const std::span<const EmbeddedFile> files =
      isPageSetAddress(webkit_uri_scheme_request_get_uri(request))
          ? embeddedPages()
          : std::span<const EmbeddedFile>();
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageResponse page = pageResponse(files, path ? path : "");

  GBytes* body = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, page.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Type")
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// WebKit does not say which frame sent a bridge message, so no other origin may ever load here.
// A link the person clicked (in the page or one opening a new window) to a web address goes to
// the system browser instead.
gboolean AppWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && isPageSetAddress(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && isWebAddress(uri) && webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(static_cast<AppWindow*>(self)->window_, uri, GDK_CURRENT_TIME,
                                &error)) {
      std::fprintf(stderr, "Pairloom: cannot open %s in the browser: %s\n", uri,
                   error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  return TRUE;
}

gboolean AppWindow::onScriptMessage(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Respond respond = [pending](BridgeResult result) { pending->send(result); };
  if (!window->commands_ || !jsc_value_is_string(message)) {
    respond({false, "bridge request must be a JSON object"});
    return TRUE;
  }
  gchar* request = jsc_value_to_string(message);
  window->commands_->dispatch(request, std::move(respond));
  g_free(request);
  return TRUE;
}

void AppWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  if (event != WEBKIT_LOAD_FINISHED || window->firstLoadSeen_) return;
  window->firstLoadSeen_ = true;
  if (window->options_.traceStartup) {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - window->options_.started;
    std::fprintf(stderr, "pairloom: first page load finished after %.1f ms\n", elapsed.count());
  }
}

// The window only ever shows its own page set, whose notification switch (stored with the page's
// data) decides whether anything is shown; so the page set holds the permission from the start
// of every web process, and a restart needs no prompt, no user gesture and no file of the host's
// own. No other origin ever loads here; a request from one would get WebKit's default refusal.
void AppWindow::onInitializeNotificationPermissions(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* pageSet = webkit_security_origin_new_for_uri(kAppPageUri.data());
  GList* allowed = g_list_append(nullptr, pageSet);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(pageSet);
}

// WebKit's own handler would send the notification without the application's icon and under a
// desktop entry name of its own, so the host sends it itself. A click there reaches the page as
// its click event and comes back here as "clicked"; the window only has to come forward for the
// page to open what was clicked.
gboolean AppWindow::onShowNotification(WebKitWebView*, WebKitNotification* notification,
                                       gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  g_signal_connect(notification, "clicked", G_CALLBACK(onNotificationClicked), self);
  window->notifications_.show(notification);
  return TRUE;
}

void AppWindow::onNotificationClicked(WebKitNotification*, gpointer self) {
  gtk_window_present(static_cast<AppWindow*>(self)->window_);
}

void AppWindow::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Pairloom");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), self);
}

// The session drives the one real window rather than a view of its own.
WebKitWebView* AppWindow::onAutomationCreateView(WebKitAutomationSession*, gpointer self) {
  return static_cast<AppWindow*>(self)->view_;
}

}  // namespace pairloom
