#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "bridge.h"
#include "desktop_notifications.h"

namespace pairloom {

struct WindowOptions {
  // Lets WebKitWebDriver drive the window (PAIRLOOM_AUTOMATION=1); never on by default.
  bool automation = false;
  // Prints the time from `started` to the page's first finished load on stderr.
  bool traceStartup = false;
  std::chrono::steady_clock::time_point started;
};

// The host's one window, `main`, with its web view on the embedded page set and the page's bridge
// object `window.pairloom`. Page data lives under $XDG_DATA_HOME/pairloom so that local storage
// survives restarts. The page's notifications go to the desktop's notification service under the
// application's name and icon, and a click on one brings the window forward. Main thread only;
// lives until the event loop ends.
class AppWindow {
 public:
  explicit AppWindow(WindowOptions options);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  GtkWindow* window() const { return window_; }

  // Sets the window title; bytes that are not UTF-8 are shown as U+FFFD.
  void setTitle(const std::string& title);

  // Routes the page's bridge calls to `commands`, which must outlive the window.
  void serve(const CommandTable& commands);

  // Shows the window and loads the application page.
  void show();

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager* manager, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onInitializeNotificationPermissions(WebKitWebContext* context, gpointer self);
  static gboolean onShowNotification(WebKitWebView* view, WebKitNotification* notification,
                                     gpointer self);
  static void onNotificationClicked(WebKitNotification* notification, gpointer self);
  static void onAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* onAutomationCreateView(WebKitAutomationSession* session, gpointer self);

  WindowOptions options_;
  const CommandTable* commands_ = nullptr;
  bool firstLoadSeen_ = false;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  // Outlives the view (members end after the destructor's body), which may close notifications
  // as it goes.
  DesktopNotifications notifications_;
};

}  // namespace pairloom
