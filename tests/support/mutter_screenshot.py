#!/usr/bin/python3
"""Writes a PNG of what mutter shows on its monitor, Wayland and XWayland windows alike: one frame of
a screen cast (org.gnome.Mutter.ScreenCast on the session bus) read from PipeWire.

Usage: mutter_screenshot.py OUT.png   (exit status 0 when the file was written)
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

NAME = "org.gnome.Mutter.ScreenCast"
TIMEOUT_MS = 5000


def main():
    out = sys.argv[1]
    Gst.init(None)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    session = bus.call_sync(NAME, "/org/gnome/Mutter/ScreenCast", NAME, "CreateSession",
                            GLib.Variant("(a{sv})", ({},)), GLib.VariantType("(o)"), 0, TIMEOUT_MS,
                            None).unpack()[0]
    # The whole monitor, without the pointer drawn into it.
    options = {"cursor-mode": GLib.Variant("u", 0)}
    stream = bus.call_sync(NAME, session, NAME + ".Session", "RecordMonitor", GLib.Variant("(sa{sv})", ("", options)),
                           GLib.VariantType("(o)"), 0, TIMEOUT_MS, None).unpack()[0]
    loop = GLib.MainLoop()
    node = []

    def on_added(_conn, _sender, _path, _iface, _signal, params):
        node.append(params.unpack()[0])
        loop.quit()

    bus.signal_subscribe(None, NAME + ".Stream", "PipeWireStreamAdded", stream, None, 0, on_added)
    bus.call_sync(NAME, session, NAME + ".Session", "Start", None, None, 0, TIMEOUT_MS, None)
    GLib.timeout_add(TIMEOUT_MS, loop.quit)
    loop.run()
    if not node:
        print("mutter announced no PipeWire stream", file=sys.stderr)
        return 1
    # The first frame shows the screen as the cast starts (later ones come only with damage).
    pipeline = Gst.parse_launch(f"pipewiresrc path={node[0]} num-buffers=1 ! videoconvert ! pngenc ! "
                                f"filesink location={out}")
    pipeline.set_state(Gst.State.PLAYING)
    message = pipeline.get_bus().timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    bus.call_sync(NAME, session, NAME + ".Session", "Stop", None, None, 0, TIMEOUT_MS, None)
    if message is None or message.type != Gst.MessageType.EOS:
        print("no frame:", message.parse_error() if message else "timed out", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
