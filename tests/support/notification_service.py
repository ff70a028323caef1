#!/usr/bin/python3
"""A desktop notification service for the alert tests.

Usage: notification_service.py RECORD_FILE

Owns org.freedesktop.Notifications on the session bus that
DBUS_SESSION_BUS_ADDRESS names, and appends every Notify and
CloseNotification call to RECORD_FILE as one JSON line (a Notify with the
caller's process id and unix user as the bus knows them). Prints "ready" on
standard output once it owns the name. A test plays the user through
org.kestrove.TestControl on the same object: EmitClosed(id, reason) and
EmitAction(id, key) send the signals a real service sends when a
notification is closed or one of its buttons pressed.

Needs Debian's /usr/bin/python3 with python3-dbus and python3-gi.
"""

import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "org.kestrove.TestControl"
CLOSED_BY_CALL = 3


class NotificationService(dbus.service.Object):
    def __init__(self, bus, record_path, leave_on_notify=False):
        super().__init__(bus, PATH)
        self._leave_on_notify = leave_on_notify
        self._bus = bus
        self._record = open(record_path, "a", encoding="utf-8")
        self._next_id = 1

    def _write(self, entry):
        self._record.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self._record.flush()

    def _ask_bus(self, method, sender):
        daemon = self._bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(getattr(daemon, method)(sender, dbus_interface="org.freedesktop.DBus"))

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        notification_id = int(replaces_id) or self._next_id
        self._next_id = max(self._next_id, notification_id + 1)
        urgency = hints.get("urgency")
        self._write({
            "method": "Notify",
            "app_name": str(app_name),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(action) for action in actions],
            # The urgency hint travels as a byte; null when absent or of another type.
            "urgency_byte": int(urgency) if isinstance(urgency, dbus.Byte) else None,
            "expire_timeout": int(expire_timeout),
            "id": notification_id,
            # The caller's process and the unix user it connected as.
            "pid": self._ask_bus("GetConnectionUnixProcessID", sender),
            "uid": self._ask_bus("GetConnectionUnixUser", sender),
        })
        if self._leave_on_notify:
            # A service that takes the call and dies before it answers.
            os._exit(0)
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self._write({"method": "CloseNotification", "id": int(notification_id)})
        self.NotificationClosed(notification_id, CLOSED_BY_CALL)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["kestrove-test-notifications", "kestrove", "1", "1.2"]

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(CONTROL, in_signature="uu", out_signature="")
    def EmitClosed(self, notification_id, reason):
        self.NotificationClosed(notification_id, reason)

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def EmitAction(self, notification_id, action_key):
        self.ActionInvoked(notification_id, action_key)


def main():
    arguments = sys.argv[1:]
    leave_on_notify = arguments[:1] == ["--leave-on-notify"]
    if leave_on_notify:
        arguments = arguments[1:]
    if len(arguments) != 1:
        sys.stderr.write("usage: notification_service.py [--leave-on-notify] RECORD_FILE\n")
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = NotificationService(bus, arguments[0], leave_on_notify)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service
    return 0


if __name__ == "__main__":
    sys.exit(main())
