#!/usr/bin/python3
"""The other application of the Wayland tests: a GTK 3 window (on the backend GDK_BACKEND names)
and, with --input, the virtual keyboard and pointer of a mutter remote-desktop session on the
session bus.

Usage: wayland_peer.py FIFO TITLE [--input] [--colour #RRGGBB] [--pid PID]
(--pid, on X11: the window's _NET_WM_PID names PID, the application it stands for)
Reads one command a line from FIFO and prints one event a line:
  ready                      the window is mapped (and the input devices exist)
  focus in|out               the window gained or lost keyboard focus
  click X Y                  a button press at window coordinates X, Y
  copied                     the clipboard holds the text of a `copy`
  selected                   the primary selection holds the text of a `select`
  paste TEXT | paste-none    the clipboard's text, as this client reads it
Commands: copy TEXT, select TEXT, paste, fullscreen, maximize, present, pointer DX DY (relative motion), click, key CODE,
quit.
"""
import ctypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

BTN_LEFT = 0x110


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


class RemoteInput:
    """Virtual input devices of mutter: they exist once the first event has been sent."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        reply = self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                   "org.gnome.Mutter.RemoteDesktop", "CreateSession", None,
                                   GLib.VariantType("(o)"), 0, 5000, None)
        self.path = reply.unpack()[0]
        self.call("Start")
        self.key(42)  # Shift: makes the keyboard, so the seat offers one
        self.pointer(0, 0)

    def call(self, method, args=None):
        self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", self.path, "org.gnome.Mutter.RemoteDesktop.Session",
                           method, args, None, 0, 5000, None)

    def key(self, code):
        for pressed in (True, False):
            self.call("NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, pressed)))

    def pointer(self, dx, dy):
        self.call("NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))))

    def click(self):
        for pressed in (True, False):
            self.call("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))


def set_window_pid(xid, pid):
    """Sets _NET_WM_PID of an X11 window through Xlib (GDK offers no property call to Python)."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                     ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    value = ctypes.c_ulong(pid)
    xa_cardinal, prop_mode_replace = 6, 0
    xlib.XChangeProperty(display, xid, xlib.XInternAtom(display, b"_NET_WM_PID", 0), xa_cardinal, 32,
                         prop_mode_replace, ctypes.byref(value), 1)
    xlib.XCloseDisplay(display)  # the property stays with the window


def main():
    fifo, title = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    remote = RemoteInput() if "--input" in options else None
    if "--colour" in options:
        css = Gtk.CssProvider()
        css.load_from_data(("window { background: %s; }" % options[options.index("--colour") + 1]).encode())
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    window = Gtk.Window(title=title)
    window.set_default_size(400, 300)
    area = Gtk.EventBox()
    window.add(area)
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.FOCUS_CHANGE_MASK)
    window.connect("focus-in-event", lambda *_: say("focus", "in"))
    window.connect("focus-out-event", lambda *_: say("focus", "out"))
    window.connect("button-press-event", lambda _w, e: say("click", int(e.x), int(e.y)))
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    primary = Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY)  # the text last selected, the middle-click paste

    def on_text(_clipboard, text):
        say("paste", text) if text is not None else say("paste-none")

    def command(line):
        word, _, rest = line.partition(" ")
        if word == "copy":
            clipboard.set_text(rest, -1)
            clipboard.store()
            say("copied")
        elif word == "select":
            primary.set_text(rest, -1)
            say("selected")
        elif word == "paste":
            clipboard.request_text(on_text)
        elif word == "fullscreen":
            window.fullscreen()
        elif word == "maximize":
            window.maximize()
        elif word == "present":
            window.present()
        elif remote is None and word in ("pointer", "click", "key"):
            say("error", "no input devices")
        elif word == "pointer":
            dx, dy = rest.split()
            remote.pointer(dx, dy)
        elif word == "click":
            remote.click()
        elif word == "key":
            remote.key(int(rest))
        elif word == "quit":
            Gtk.main_quit()

    reader = os.fdopen(os.open(fifo, os.O_RDWR | os.O_NONBLOCK), "r")
    buffered = [""]

    def on_input(_source, _condition):
        buffered[0] += reader.read() or ""
        *lines, buffered[0] = buffered[0].split("\n")
        for line in lines:
            command(line)
        return True

    GLib.io_add_watch(reader, GLib.PRIORITY_DEFAULT, GLib.IO_IN, on_input)
    if "--pid" in options:
        # Before the window is mapped, so that no one sees it with this process's pid.
        window.realize()
        set_window_pid(window.get_window().get_xid(), int(options[options.index("--pid") + 1]))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
