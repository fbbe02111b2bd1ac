// Tells the user's own programs which window has the focus: the pid of its client, for native
// Wayland windows as for XWayland ones. X11's _NET_ACTIVE_WINDOW names only X11 windows, and the
// Shell's own Eval and Introspect interfaces are closed to ordinary clients.
//
// The service lives on the session bus, which only the user's own processes can reach. It offers
// one read-only property, FocusedPid (0 while no window has the focus), and announces each change
// with PropertiesChanged.
'use strict';

const { Gio, GLib } = imports.gi;

const BUS_NAME = 'com.kalvori.localwardhost.ShellFocus';
const OBJECT_PATH = '/com/kalvori/localwardhost/ShellFocus';
const INTERFACE_XML = `
<node>
  <interface name="com.kalvori.localwardhost.ShellFocus">
    <property name="FocusedPid" type="u" access="read"/>
  </interface>
</node>`;

class FocusService {
    get FocusedPid() {
        const window = global.display.focus_window;
        const pid = window ? window.get_pid() : 0;
        return pid > 0 ? pid : 0;
    }
}

class Extension {
    enable() {
        this._service = new FocusService();
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this._service);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._lastPid = this._service.FocusedPid;
        this._focusId = global.display.connect('notify::focus-window', () => {
            const pid = this._service.FocusedPid;
            if (pid === this._lastPid)
                return;
            this._lastPid = pid;
            this._exported.emit_property_changed('FocusedPid', new GLib.Variant('u', pid));
        });
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._nameId);
        global.display.disconnect(this._focusId);
        this._exported.unexport();
        this._exported = null;
        this._service = null;
    }
}

function init() {
    return new Extension();
}
