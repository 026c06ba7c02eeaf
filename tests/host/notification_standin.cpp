// A stand-in for the desktop's notification service on a test's private session bus: it owns
// org.freedesktop.Notifications and records what it is asked to show.
//
// stdout, one JSON object a line: {"ready":true} once the name is owned; then each Notify call as
// {"notify":{"id","replaces","app","icon","summary","body","actions","hints"}} (string hints with
// their values; "image-data" as {"width","height","rowstride","alpha","bits","channels","sha256"}
// with the SHA-256 of its pixel bytes; any other hint as true) and each CloseNotification as
// {"close":id}.
// stdin, one command a line: "click ID" emits ActionInvoked(ID, "default"), which is what the
// service sends when the user clicks the notification. The process ends when stdin closes.
// With the argument "markup" it says that it reads bodies as markup ("body-markup").
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

struct Service {
  bool markup = false;
  GDBusConnection* connection = nullptr;
  guint32 lastId = 0;
  GMainLoop* loop = nullptr;
};

void emit(const nlohmann::json& line) {
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void emitSignal(Service* service, const char* name, GVariant* args) {
  if (!service->connection) return;
  g_dbus_connection_emit_signal(service->connection, nullptr, kPath, kInterface, name, args,
                                nullptr);
}

// What a test needs to tell which picture arrived, without the pixels themselves.
nlohmann::json imageRecord(GVariant* image) {
  gint32 width = 0, height = 0, rowstride = 0, bits = 0, channels = 0;
  gboolean alpha = FALSE;
  GVariant* pixels = nullptr;
  g_variant_get(image, "(iiibii@ay)", &width, &height, &rowstride, &alpha, &bits, &channels,
                &pixels);
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(pixels, &size, 1);
  gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, static_cast<const guchar*>(data), size);
  nlohmann::json record = {{"width", width},          {"height", height}, {"rowstride", rowstride},
                           {"alpha", alpha != FALSE}, {"bits", bits},     {"channels", channels},
                           {"sha256", digest}};
  g_free(digest);
  g_variant_unref(pixels);
  return record;
}

nlohmann::json notifyRecord(GVariant* parameters, guint32 id) {
  const gchar* app = nullptr;
  guint32 replaces = 0;
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  gint32 timeout = 0;
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                &actions, &hints, &timeout);
  nlohmann::json record = {{"id", id},     {"replaces", replaces}, {"app", app},
                           {"icon", icon}, {"summary", summary},   {"body", body}};
  record["actions"] = nlohmann::json::array();
  const gchar* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) record["actions"].push_back(action);
  record["hints"] = nlohmann::json::object();
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      record["hints"][key] = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(iiibiiay)"))) {
      record["hints"][key] = imageRecord(value);
    } else {
      record["hints"][key] = true;
    }
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  return record;
}

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", "icon-static", "body-markup", nullptr};
    if (!service->markup) caps[3] = nullptr;
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<gchar**>(caps)));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "standin", "pairloom-tests", "1", "1.2"));
  } else if (name == "Notify") {
    guint32 replaces = 0;
    g_variant_get_child(parameters, 1, "u", &replaces);
    const guint32 id = replaces != 0 ? replaces : ++service->lastId;
    emit({{"notify", notifyRecord(parameters, id)}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    emit({{"close", id}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // 3: closed by a call to CloseNotification.
    emitSignal(service, "NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", name.c_str());
  }
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {}};

void onBusAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &kVTable, service,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
  service->connection = connection;
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) { emit({{"ready", true}}); }

void onNameLost(GDBusConnection*, const gchar* name, gpointer data) {
  std::fprintf(stderr, "notification stand-in: could not own %s\n", name);
  g_main_loop_quit(static_cast<Service*>(data)->loop);
}

gboolean onInput(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* service = static_cast<Service*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(service->loop);
    return FALSE;
  }
  guint id = 0;
  if (line && std::sscanf(line, "click %u", &id) == 1) {
    emitSignal(service, "ActionInvoked", g_variant_new("(us)", id, "default"));
    g_dbus_connection_flush_sync(service->connection, nullptr, nullptr);
  }
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  service.markup = argc > 1 && std::string(argv[1]) == "markup";
  service.loop = g_main_loop_new(nullptr, FALSE);
  const guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, kInterface, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                     onBusAcquired, onNameAcquired, onNameLost, &service, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onInput, &service);
  g_main_loop_run(service.loop);
  g_io_channel_unref(input);
  g_bus_unown_name(owner);
  g_main_loop_unref(service.loop);
  return 0;
}
