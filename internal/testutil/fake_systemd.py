#!/usr/bin/python3
"""A stand-in for systemd's manager (org.freedesktop.systemd1) on a test bus.

It answers the manager's methods that zarnu uses with systemd's signatures and refuses any other
signature as sd-bus does; it sends the job signals (JobNew, JobRemoved) only to a client that
called Subscribe, after the reply or, when asked, before it; it logs every call it gets, one line
each, in order; and RestartUnit makes the unit's runtime folder when it is missing, as systemd does
for RuntimeDirectory=, removing it again at the end when it made it.

  fake_systemd.py --dir DIR --runtime-dir /run/zarnu-updater

DIR/control.json, read at every call, steers it: {"job_result": "done", "signal_before_reply":
false, "active_state": "active" (or a number, sent as an int32), "errors": {"Reload":
["org.freedesktop.DBus.Error.AccessDenied", "Access denied"]}}. DIR/calls.log gets the calls,
DIR/ready appears once the name is owned. It ends on SIGTERM or when its parent goes.
"""

import argparse
import json
import os
import shutil
import signal
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
ROOT = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
PROPERTIES = "org.freedesktop.DBus.Properties"


def escape(name):
    """systemd's object path label for a unit name."""
    out = []
    for i, c in enumerate(name):
        if (c.isascii() and c.isalpha()) or (c.isdigit() and i > 0):
            out.append(c)
        else:
            out.append("_%02x" % ord(c))
    return "".join(out) or "_"


def unescape(label):
    out, i = [], 0
    while i < len(label):
        if label[i] == "_" and i + 3 <= len(label):
            out.append(chr(int(label[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append(label[i])
            i += 1
    return "".join(out)


def text(v):
    """The call log's form of a value: "s", true, 1, ["a", "b"]."""
    if isinstance(v, dbus.Boolean):
        return "true" if v else "false"
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return json.dumps(str(v))
    if isinstance(v, (list, dbus.Array)):
        return "[" + ", ".join(text(i) for i in v) + "]"
    return str(v)


class Fake:
    def __init__(self, folder, runtime_dir):
        self.folder = folder
        self.runtime_dir = runtime_dir
        self.made_runtime_dir = False
        self.subscribers = set()
        self.next_job = 100
        self.states = {}
        self.log = open(os.path.join(folder, "calls.log"), "a", encoding="utf-8")

    def control(self):
        try:
            with open(os.path.join(self.folder, "control.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def called(self, msg, member, args, signature):
        self.log.write("%s(%s)\n" % (member, ", ".join(text(a) for a in args)))
        self.log.flush()
        got = msg.get_signature() or ""
        if got != signature:
            raise dbus.exceptions.DBusException(
                "Invalid arguments '%s' to call %s.%s(), expecting '%s'."
                % (got, msg.get_interface(), member, signature),
                name="org.freedesktop.DBus.Error.InvalidArgs")
        error = self.control().get("errors", {}).get(member)
        if error:
            raise dbus.exceptions.DBusException(error[1], name=error[0])

    def cleanup(self):
        if self.made_runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
            self.made_runtime_dir = False


class Manager(dbus.service.Object):
    def __init__(self, conn, fake):
        super().__init__(conn, ROOT)
        self.fake = fake

    @dbus.service.method(MANAGER, in_signature="", out_signature="", message_keyword="msg")
    def Reload(self, msg=None):
        self.fake.called(msg, "Reload", [], "")

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender",
                         message_keyword="msg")
    def Subscribe(self, sender=None, msg=None):
        self.fake.called(msg, "Subscribe", [], "")
        if sender in self.fake.subscribers:
            raise dbus.exceptions.DBusException(
                "Client is already subscribed.", name="org.freedesktop.systemd1.AlreadySubscribed")
        self.fake.subscribers.add(sender)

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)",
                         message_keyword="msg")
    def EnableUnitFiles(self, files, runtime, force, msg=None):
        self.fake.called(msg, "EnableUnitFiles", [files, runtime, force], "asbb")
        changes = [("symlink", "/etc/systemd/system/multi-user.target.wants/" + f,
                    "/etc/systemd/system/" + f) for f in files]
        return (True, dbus.Array(changes, signature="(sss)"))

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)", message_keyword="msg")
    def DisableUnitFiles(self, files, runtime, msg=None):
        self.fake.called(msg, "DisableUnitFiles", [files, runtime], "asb")
        changes = [("unlink", "/etc/systemd/system/multi-user.target.wants/" + f, "")
                   for f in files]
        return dbus.Array(changes, signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o", message_keyword="msg")
    def LoadUnit(self, name, msg=None):
        self.fake.called(msg, "LoadUnit", [name], "s")
        return dbus.ObjectPath(ROOT + "/unit/" + escape(str(name)))

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def RestartUnit(self, name, mode, msg=None, sender=None):
        self.fake.called(msg, "RestartUnit", [name, mode], "ss")
        if self.fake.runtime_dir and not os.path.lexists(self.fake.runtime_dir):
            os.mkdir(self.fake.runtime_dir, 0o755)
            self.fake.made_runtime_dir = True
        return self.job(sender, str(name), "active")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def StopUnit(self, name, mode, msg=None, sender=None):
        self.fake.called(msg, "StopUnit", [name, mode], "ss")
        return self.job(sender, str(name), "inactive")

    def job(self, sender, unit, state):
        control = self.fake.control()
        result = control.get("job_result", "done")
        self.fake.next_job += 1
        job_id = self.fake.next_job
        path = dbus.ObjectPath("%s/job/%d" % (ROOT, job_id))
        self.fake.states[unit] = state if result == "done" else "failed"

        def signal_end():
            # systemd tells only its subscribers how jobs go.
            if sender in self.fake.subscribers:
                self.JobNew(dbus.UInt32(job_id), path, unit)
                self.JobRemoved(dbus.UInt32(job_id), path, unit, result)
            return False

        if control.get("signal_before_reply"):
            signal_end()
        else:
            GLib.timeout_add(20, signal_end)
        return path

    @dbus.service.signal(MANAGER, signature="uos")
    def JobNew(self, job_id, job, unit):
        pass

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass


class Units(dbus.service.FallbackObject):
    def __init__(self, conn, fake):
        super().__init__(conn, ROOT + "/unit")
        self.fake = fake

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", message_keyword="msg",
                         rel_path_keyword="rel")
    def Get(self, interface, name, msg=None, rel=None):
        self.fake.called(msg, "Get", [interface, name], "ss")
        unit = unescape(rel.lstrip("/"))
        if interface != UNIT or name != "ActiveState":
            raise dbus.exceptions.DBusException(
                "Unknown interface %s or property %s." % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty")
        state = self.fake.control().get("active_state")
        if isinstance(state, int):
            return dbus.Int32(state, variant_level=1)
        if state is None:
            state = self.fake.states.get(unit, "inactive")
        return dbus.String(state, variant_level=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--runtime-dir", default="/run/zarnu-updater")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.SystemBus()
    fake = Fake(args.dir, args.runtime_dir)
    keep = [Manager(conn, fake), Units(conn, fake)]
    name = dbus.service.BusName(BUS_NAME, conn, do_not_queue=True)

    loop = GLib.MainLoop()
    parent = os.getppid()

    def parent_gone():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, loop.quit)
    GLib.timeout_add(500, parent_gone)
    with open(os.path.join(args.dir, "ready"), "w", encoding="utf-8") as f:
        f.write(conn.get_unique_name() + "\n")
    try:
        loop.run()
    finally:
        fake.cleanup()
        del keep, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
