#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "notification_book.h"

namespace pairloom {

// One reference to a page's notification; equal when it is the same notification.
class NotificationRef {
 public:
  explicit NotificationRef(WebKitNotification* notification)
      : notification_(WEBKIT_NOTIFICATION(g_object_ref(notification))) {}
  NotificationRef(const NotificationRef& other) : NotificationRef(other.notification_) {}
  NotificationRef& operator=(const NotificationRef& other) {
    NotificationRef copy(other);
    std::swap(notification_, copy.notification_);
    return *this;
  }
  ~NotificationRef() { g_object_unref(notification_); }

  WebKitNotification* get() const { return notification_; }
  bool operator==(const NotificationRef& other) const {
    return notification_ == other.notification_;
  }

 private:
  WebKitNotification* notification_;
};

// Shows the page's notifications through the desktop's notification service on the session bus,
// as the application: its name, its icon (the theme's "pairloom" once installed, else the
// embedded icon's pixels), its desktop entry. A newer notification with the same tag replaces the
// shown one; a click on one tells the page (and so brings the window forward); closing on either
// side closes the other. Without a service every call ends after a time limit and the first
// failure is logged once. Main thread only.
class DesktopNotifications {
 public:
  DesktopNotifications();
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void show(WebKitNotification* notification);

 private:
  using Book = NotificationBook<NotificationRef>;

  static void onProxyReady(GObject* source, GAsyncResult* result, gpointer self);
  static void onCapabilities(GObject* source, GAsyncResult* result, gpointer self);
  static void onNotifyAnswered(GObject* source, GAsyncResult* result, gpointer call);
  static void onServiceSignal(GDBusProxy* proxy, gchar* sender, gchar* signal, GVariant* parameters,
                              gpointer self);
  static void onPageClosed(WebKitNotification* notification, gpointer self);
  static void onNotificationGone(gpointer self, GObject* notification);
  static gboolean onSettle(gpointer self);

  bool knowsService() const;
  void askCapabilities();
  void flush(bool deliver);
  void send(const Book::Notify& notify);
  void notifyService(const Book::Notify& notify);
  void handle(Book::Answered answered);
  void closeOnService(std::uint32_t id);
  void failed(const char* what, const GError* error);

  GCancellable* cancellable_;
  GDBusProxy* proxy_ = nullptr;
  bool started_ = false;              // the proxy is being made (or was)
  bool asking_ = false;               // a GetCapabilities call is under way
  std::string capabilitiesOf_;        // the service (unique bus name) that `markup_` is about
  bool unusable_ = false;             // no session bus: every notification is dropped
  bool markup_ = false;               // the service reads the body as markup
  bool reported_ = false;             // a failure was logged
  guint settling_ = 0;                // the idle source that settles closes
  std::vector<Book::Notify> queued_;  // sent once the service's capabilities are known
  GVariant* iconImage_ = nullptr;
  std::unordered_set<WebKitNotification*> watched_;  // alive, with our "closed" handler
  Book book_;
};

}  // namespace pairloom
