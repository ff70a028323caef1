// The notification on one session bus: the one that DBUS_SESSION_BUS_ADDRESS
// names. The daemon, or this program's own parent when it fans out to every
// session's user, holds the other end of fd 0.

#include <gio/gio.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>

#include "alert_program.h"

namespace {

constexpr const char* SERVICE_NAME = "org.freedesktop.Notifications";

struct Alert {
    GMainLoop* loop = nullptr;
    NotifyNotification* notification = nullptr;
    guint input = 0;                // the watch on the daemon's end, while it lasts
    const char* outcome = nullptr;  // null while shown, and when the daemon ended
};

void finish(Alert& alert, const char* outcome) {
    if (alert.outcome == nullptr)
        alert.outcome = outcome;
    g_main_loop_quit(alert.loop);
}

void onClosed(NotifyNotification*, gpointer data) {
    finish(*static_cast<Alert*>(data), OUTCOME_DISMISSED);
}

// Services do not all report the close that follows a pressed button, so the
// button ends the alert by itself.
void onButton(NotifyNotification* notification, char*, gpointer data) {
    notify_notification_close(notification, nullptr);
    finish(*static_cast<Alert*>(data), OUTCOME_DISMISSED);
}

// Nothing more would ever arrive from a service that left: no close, no
// button. Also called when the bus itself goes away.
void onServiceVanished(GDBusConnection*, const gchar*, gpointer data) {
    finish(*static_cast<Alert*>(data), OUTCOME_VANISHED);
}

gboolean onDaemonInput(gint fd, GIOCondition, gpointer data) {
    char ignored[64];
    const ssize_t count = read(fd, ignored, sizeof ignored);
    if (count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN)))
        return G_SOURCE_CONTINUE;
    auto& alert = *static_cast<Alert*>(data);
    alert.input = 0;
    notify_notification_close(alert.notification, nullptr);
    g_main_loop_quit(alert.loop);
    return G_SOURCE_REMOVE;
}

// Shows the alert and runs until it ends; the outcome, or null when the
// daemon ended first.
const char* showAlert(GDBusConnection* bus, const char* header, const char* message, const char* button, bool wait) {
    Alert alert;
    alert.loop = g_main_loop_new(nullptr, FALSE);
    alert.notification = notify_notification_new(header, message, nullptr);
    notify_notification_set_timeout(alert.notification, NOTIFY_EXPIRES_NEVER);
    notify_notification_set_urgency(alert.notification, NOTIFY_URGENCY_CRITICAL);
    notify_notification_add_action(alert.notification, "close", button, NOTIFY_ACTION_CALLBACK(onButton), &alert,
                                   nullptr);
    g_signal_connect(alert.notification, "closed", G_CALLBACK(onClosed), &alert);

    GError* error = nullptr;
    if (!notify_notification_show(alert.notification, &error)) {
        // The service took the call and left without answering, or the bus
        // ended during it: the notification may have been on the screen, and
        // is gone. Anything else means no service could show it.
        const bool left =
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_dbus_connection_is_closed(bus);
        alert.outcome = left ? OUTCOME_VANISHED : OUTCOME_UNAVAILABLE;
        g_clear_error(&error);
    } else if (!wait) {
        alert.outcome = OUTCOME_DISMISSED;
    } else {
        // Watched only once shown: showing may start the service on demand.
        // A service gone in between is reported at once as vanished.
        const guint watch = g_bus_watch_name_on_connection(bus, SERVICE_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                           onServiceVanished, &alert, nullptr);
        alert.input = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    onDaemonInput, &alert);
        g_main_loop_run(alert.loop);
        g_bus_unwatch_name(watch);
        if (alert.input != 0)
            g_source_remove(alert.input);
    }

    g_signal_handlers_disconnect_by_data(alert.notification, &alert);
    g_object_unref(alert.notification);
    g_main_loop_unref(alert.loop);
    return alert.outcome;
}

}  // namespace

const char* showOnSessionBus(const AlertTexts& texts, bool wait) {
    notify_init("Kestrove");
    const char* outcome = OUTCOME_UNAVAILABLE;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // By default the process would be terminated when the bus goes away;
        // that is a vanished service here, and an outcome to write.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The bus carries UTF-8 only: a text that is not would be replaced
        // as a whole, where only its faulty bytes need to be.
        char* header = g_utf8_make_valid(texts.header, -1);
        char* message = g_utf8_make_valid(texts.message, -1);
        char* button = g_utf8_make_valid(texts.button, -1);
        outcome = showAlert(bus, header, message, button, wait);
        g_free(header);
        g_free(message);
        g_free(button);
        g_object_unref(bus);
    }
    notify_uninit();
    return outcome;
}
