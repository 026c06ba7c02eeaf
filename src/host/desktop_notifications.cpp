#include "desktop_notifications.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "page_set.h"

namespace pairloom {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Pairloom";
constexpr const char* kIconName = "pairloom";  // the installed theme icon and desktop entry
// A service that does not answer must not keep a notification (or its tag) waiting for long.
constexpr int kCallTimeoutMs = 5000;
// The page sets these texts; a notification is a glance, and a bus message has a size limit.
constexpr glong kMaxTitleChars = 200;
constexpr glong kMaxBodyChars = 1000;

std::string boundedText(const char* text, glong maxChars) {
  if (!text) return {};
  gchar* valid = g_utf8_make_valid(text, -1);
  gchar* cut = g_utf8_substring(valid, 0, std::min(g_utf8_strlen(valid, -1), maxChars));
  std::string result(cut);
  g_free(cut);
  g_free(valid);
  return result;
}

// The embedded icon as the service's raw image: the same pixels in a build-tree run as in the
// installed package, with no file to write anywhere.
GVariant* embeddedIconImage() {
  const std::span<const unsigned char> png = appIconPng();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GVariant* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    GVariant* pixels = g_variant_new_fixed_array(
        G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_byte_length(pixbuf), 1);
    image = g_variant_ref_sink(g_variant_new(
        "(iiibii@ay)", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
        gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_has_alpha(pixbuf),
        gdk_pixbuf_get_bits_per_sample(pixbuf), gdk_pixbuf_get_n_channels(pixbuf), pixels));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

struct NotifyCall {
  DesktopNotifications* owner;
  NotificationRef item;
};

}  // namespace

DesktopNotifications::DesktopNotifications() : cancellable_(g_cancellable_new()) {}

DesktopNotifications::~DesktopNotifications() {
  // Answers still on their way find the call cancelled and leave this object alone.
  g_cancellable_cancel(cancellable_);
  if (settling_) g_source_remove(settling_);
  for (WebKitNotification* notification : watched_) {
    g_signal_handlers_disconnect_by_data(notification, this);
    g_object_weak_unref(G_OBJECT(notification), onNotificationGone, this);
  }
  if (proxy_) {
    g_signal_handlers_disconnect_by_data(proxy_, this);
    g_object_unref(proxy_);
  }
  g_object_unref(cancellable_);
  if (iconImage_) g_variant_unref(iconImage_);
}

void DesktopNotifications::show(WebKitNotification* notification) {
  if (watched_.insert(notification).second) {
    g_signal_connect(notification, "closed", G_CALLBACK(onPageClosed), this);
    g_object_weak_ref(G_OBJECT(notification), onNotificationGone, this);
  }
  if (!started_) {
    // Only once the page notifies: a user who never turns notifications on never wakes (or
    // starts) the service.
    started_ = true;
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             kService, kPath, kService, cancellable_, onProxyReady, this);
  }
  const char* tag = webkit_notification_get_tag(notification);
  if (auto notify = book_.show(NotificationRef(notification), tag ? tag : "")) send(*notify);
}

void DesktopNotifications::onProxyReady(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* notifications = static_cast<DesktopNotifications*>(self);
  if (!proxy) {
    notifications->failed("no session bus", error);
    g_error_free(error);
    notifications->unusable_ = true;
    notifications->flush(false);
    return;
  }
  notifications->proxy_ = proxy;
  g_signal_connect(proxy, "g-signal", G_CALLBACK(onServiceSignal), self);
  notifications->askCapabilities();
}

// Whether the body is read as markup depends on the service, which may be started by the first
// call or replaced while the window is open: each owner of the name is asked before it is sent
// a notification.
bool DesktopNotifications::knowsService() const {
  gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
  const bool known = owner && capabilitiesOf_ == owner;
  g_free(owner);
  return known;
}

void DesktopNotifications::askCapabilities() {
  if (!proxy_ || asking_) return;
  asking_ = true;
  g_dbus_proxy_call(proxy_, "GetCapabilities", nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                    cancellable_, onCapabilities, this);
}

void DesktopNotifications::onCapabilities(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* notifications = static_cast<DesktopNotifications*>(self);
  notifications->asking_ = false;
  if (reply) {
    notifications->markup_ = false;
    gchar* owner = g_dbus_proxy_get_name_owner(notifications->proxy_);
    notifications->capabilitiesOf_ = owner ? owner : "";
    g_free(owner);
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* capabilities = nullptr;
      g_variant_get(reply, "(as)", &capabilities);
      const gchar* capability = nullptr;
      while (g_variant_iter_next(capabilities, "&s", &capability)) {
        if (std::strcmp(capability, "body-markup") == 0) notifications->markup_ = true;
      }
      g_variant_iter_free(capabilities);
    }
    g_variant_unref(reply);
  } else {
    notifications->failed("the notification service does not answer", error);
    g_error_free(error);
  }
  notifications->flush(reply != nullptr);
}

void DesktopNotifications::flush(bool deliver) {
  std::vector<Book::Notify> queued;
  queued.swap(queued_);
  for (const Book::Notify& notify : queued) {
    if (deliver) {
      notifyService(notify);
    } else {
      handle(book_.answered(notify.item, 0));
    }
  }
}

void DesktopNotifications::send(const Book::Notify& notify) {
  if (unusable_) {
    handle(book_.answered(notify.item, 0));
  } else if (proxy_ && knowsService()) {
    notifyService(notify);
  } else {
    queued_.push_back(notify);  // at most one per tag, which the book bounds
    askCapabilities();
  }
}

void DesktopNotifications::notifyService(const Book::Notify& notify) {
  WebKitNotification* notification = notify.item.get();
  const std::string title =
      boundedText(webkit_notification_get_title(notification), kMaxTitleChars);
  std::string body = boundedText(webkit_notification_get_body(notification), kMaxBodyChars);
  if (markup_) {
    // Bodies may carry a message's text: it is shown as text, never as markup or a link.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const bool themed = theme && gtk_icon_theme_has_icon(theme, kIconName);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kIconName));
  if (!themed) {
    if (!iconImage_) iconImage_ = embeddedIconImage();
    if (iconImage_) g_variant_builder_add(&hints, "{sv}", "image-data", iconImage_);
  }
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", kAppName, notify.replaces, themed ? kIconName : "",
                    title.c_str(), body.c_str(), &actions, &hints, -1);
  g_dbus_proxy_call(proxy_, "Notify", parameters, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                    cancellable_, onNotifyAnswered, new NotifyCall{this, notify.item});
}

void DesktopNotifications::onNotifyAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  guint32 id = 0;
  if (reply) {
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  } else {
    call->owner->failed("the notification service refused a notification", error);
    g_error_free(error);
  }
  call->owner->handle(call->owner->book_.answered(call->item, id));
}

void DesktopNotifications::handle(Book::Answered answered) {
  if (answered.close) closeOnService(answered.close);
  if (answered.next) send(*answered.next);
}

void DesktopNotifications::closeOnService(std::uint32_t id) {
  if (!proxy_) return;
  g_dbus_proxy_call(proxy_, "CloseNotification", g_variant_new("(u)", id), G_DBUS_CALL_FLAGS_NONE,
                    kCallTimeoutMs, cancellable_, nullptr, nullptr);
}

// The proxy passes on only what the service's current owner of the name sends.
void DesktopNotifications::onServiceSignal(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters,
                                           gpointer self) {
  auto* notifications = static_cast<DesktopNotifications*>(self);
  const std::string name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::strcmp(action, "default") != 0) return;
    // The page hears the click (its handler opens what was clicked) and WebKit emits "clicked".
    if (const auto item = notifications->book_.shownAs(id))
      webkit_notification_clicked(item->get());
  } else if (name == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    notifications->book_.serviceClosed(id);
  }
}

void DesktopNotifications::onPageClosed(WebKitNotification* notification, gpointer self) {
  auto* notifications = static_cast<DesktopNotifications*>(self);
  if (notifications->book_.closed(NotificationRef(notification)) && !notifications->settling_) {
    // After WebKit's current turn, in which a newer notification of the tag may still come.
    notifications->settling_ = g_idle_add(onSettle, self);
  }
}

gboolean DesktopNotifications::onSettle(gpointer self) {
  auto* notifications = static_cast<DesktopNotifications*>(self);
  notifications->settling_ = 0;
  for (const std::uint32_t id : notifications->book_.settle()) notifications->closeOnService(id);
  return G_SOURCE_REMOVE;
}

void DesktopNotifications::onNotificationGone(gpointer self, GObject* notification) {
  static_cast<DesktopNotifications*>(self)->watched_.erase(
      reinterpret_cast<WebKitNotification*>(notification));
}

void DesktopNotifications::failed(const char* what, const GError* error) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "Pairloom: desktop notifications are not shown: %s: %s\n", what,
               error ? error->message : "unknown error");
}

}  // namespace pairloom
