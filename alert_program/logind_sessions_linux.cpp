// The sessions that logind knows, asked on the system bus. A system service
// has no session bus of its own: the notification goes to the bus of every
// user who sits at an active graphical session.

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

#include "alert_program.h"

namespace {

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SESSION = "org.freedesktop.login1.Session";
constexpr const char* USER = "org.freedesktop.login1.User";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";

// A method of logind with the reply of the given type, or null.
GVariant* callLogind(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                     GVariant* parameters, const char* replyType) {
    return g_dbus_connection_call_sync(bus, LOGIND, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// A seat's desktop session, in use, of a person: not a text console, not a
// session in the background of a switched seat, not the login screen's own
// (class "greeter") or a lock screen's.
bool isActiveGraphicalUserSession(GDBusConnection* bus, const char* path) {
    g_autoptr(GVariant) reply = callLogind(bus, path, PROPERTIES, "GetAll", g_variant_new("(s)", SESSION), "(a{sv})");
    if (reply == nullptr)
        return false;
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    gboolean active = FALSE;
    g_autofree char* type = nullptr;
    g_autofree char* sessionClass = nullptr;
    if (!g_variant_lookup(properties, "Active", "b", &active) || !g_variant_lookup(properties, "Type", "s", &type) ||
        !g_variant_lookup(properties, "Class", "s", &sessionClass))
        return false;
    const bool graphical = strcmp(type, "x11") == 0 || strcmp(type, "wayland") == 0 || strcmp(type, "mir") == 0;
    return active && graphical && strcmp(sessionClass, "user") == 0;
}

// The uids of the active graphical user sessions, each once.
bool activeGraphicalUids(GDBusConnection* bus, std::vector<uid_t>& uids) {
    g_autoptr(GVariant) reply = callLogind(bus, MANAGER_PATH, MANAGER, "ListSessions", nullptr, "(a(susso))");
    if (reply == nullptr)
        return false;
    g_autoptr(GVariant) sessions = g_variant_get_child_value(reply, 0);
    const gsize count = g_variant_n_children(sessions);
    for (gsize i = 0; i < count; ++i) {
        guint32 uid = 0;
        const char* path = nullptr;
        g_variant_get_child(sessions, i, "(&su&s&s&o)", nullptr, &uid, nullptr, nullptr, &path);
        if (std::find(uids.begin(), uids.end(), uid) == uids.end() && isActiveGraphicalUserSession(bus, path))
            uids.push_back(uid);
    }
    return true;
}

// The folder of the user's session bus ($XDG_RUNTIME_DIR of the user's
// sessions), empty when logind has none.
std::string runtimePath(GDBusConnection* bus, uid_t uid) {
    g_autoptr(GVariant) user = callLogind(bus, MANAGER_PATH, MANAGER, "GetUser", g_variant_new("(u)", uid), "(o)");
    if (user == nullptr)
        return {};
    const char* path = nullptr;
    g_variant_get(user, "(&o)", &path);
    g_autoptr(GVariant) reply =
        callLogind(bus, path, PROPERTIES, "Get", g_variant_new("(ss)", USER, "RuntimePath"), "(v)");
    if (reply == nullptr)
        return {};
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return {};
    return g_variant_get_string(value, nullptr);
}

}  // namespace

bool activeGraphicalUsers(std::vector<SessionUser>& users) {
    // The system bus of DBUS_SYSTEM_BUS_ADDRESS when set, else the
    // well-known socket. A private connection: it is closed once asked.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr)
        return false;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
    if (bus == nullptr)
        return false;

    std::vector<uid_t> uids;
    const bool asked = activeGraphicalUids(bus, uids);
    for (const uid_t uid : uids) {
        std::string path = runtimePath(bus, uid);
        if (!path.empty())
            users.push_back({uid, std::move(path)});
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return asked;
}
