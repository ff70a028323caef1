#!/usr/bin/python3
"""logind's session list, for the alert tests, on a private system bus.

Usage: fake_logind.py TABLE_FILE RECORD_FILE

Owns org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names
and answers what a program asks to find the users at graphical sessions:
Manager.ListSessions, the properties of each session object, Manager.GetUser
and the properties of each user object. TABLE_FILE is JSON written by the
test:

    {"sessions": [{"id": "c1", "uid": 1000, "active": true,
                   "type": "x11", "class": "user"}, ...],
     "users": [{"uid": 1000, "runtime_path": "/run/user/1000"}, ...]}

A user not in "users" is unknown to GetUser, as logind answers for a user
without sessions. Every call is appended to RECORD_FILE as one JSON line.
Prints "ready" on standard output once it owns the name.

Needs Debian's /usr/bin/python3 with python3-dbus and python3-gi.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
ROOT = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
USER = "org.freedesktop.login1.User"
PROPERTIES = "org.freedesktop.DBus.Properties"


class NoSuchUser(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSuchUser"


class UnknownInterface(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownInterface"


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, method, path, *arguments):
        self._file.write(json.dumps({"method": method, "path": path, "arguments": list(arguments)}) + "\n")
        self._file.flush()


def user_name(uid):
    return f"user{uid}"


def session_path(session):
    return dbus.ObjectPath(f"{ROOT}/session/{session['id']}")


def user_path(uid):
    return dbus.ObjectPath(f"{ROOT}/user/_{uid}")


class PropertyObject(dbus.service.Object):
    """An object with one interface's read-only properties."""

    def __init__(self, bus, path, interface, properties, recorder):
        super().__init__(bus, path)
        self._path = path
        self._interface = interface
        self._properties = properties
        self._recorder = recorder

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self._recorder.write("GetAll", self._path, str(interface))
        if interface != self._interface:
            raise UnknownInterface(interface)
        return dbus.Dictionary(self._properties, signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self._recorder.write("Get", self._path, str(interface), str(name))
        if interface != self._interface:
            raise UnknownInterface(interface)
        return self._properties[str(name)]


class Manager(dbus.service.Object):
    def __init__(self, bus, table, recorder):
        super().__init__(bus, ROOT)
        self._table = table
        self._recorder = recorder

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(susso)")
    def ListSessions(self):
        self._recorder.write("ListSessions", ROOT)
        return dbus.Array([dbus.Struct((s["id"], dbus.UInt32(s["uid"]), user_name(s["uid"]), "seat0",
                                        session_path(s)), signature="susso")
                           for s in self._table["sessions"]], signature="(susso)")

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetUser(self, uid):
        self._recorder.write("GetUser", ROOT, int(uid))
        if not any(user["uid"] == uid for user in self._table["users"]):
            raise NoSuchUser(f"user {uid} is not logged in")
        return user_path(uid)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: fake_logind.py TABLE_FILE RECORD_FILE\n")
        return 2
    with open(sys.argv[1], encoding="utf-8") as table_file:
        table = json.load(table_file)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    recorder = Recorder(sys.argv[2])
    objects = [Manager(bus, table, recorder)]
    for session in table["sessions"]:
        objects.append(PropertyObject(bus, session_path(session), SESSION, {
            "Id": session["id"],
            "User": dbus.Struct((dbus.UInt32(session["uid"]), user_path(session["uid"])), signature="uo"),
            "Name": user_name(session["uid"]),
            "Seat": dbus.Struct(("seat0", dbus.ObjectPath(f"{ROOT}/seat/seat0")), signature="so"),
            "Active": dbus.Boolean(session["active"]),
            "Type": session["type"],
            "Class": session["class"],
            "State": "active" if session["active"] else "online",
            "Remote": dbus.Boolean(False),
        }, recorder))
    for user in table["users"]:
        objects.append(PropertyObject(bus, user_path(user["uid"]), USER, {
            "UID": dbus.UInt32(user["uid"]),
            "Name": user_name(user["uid"]),
            "RuntimePath": user["runtime_path"],
            "State": "active",
        }, recorder))
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, objects
    return 0


if __name__ == "__main__":
    sys.exit(main())
