'''A stand-in for systemd's manager on a private bus, for the system-extension tests.

Run as `python3 -m dbusmock --system -t systemd_mock.py -p PARAMETERS -l CALL_LOG` with
DBUS_SYSTEM_BUS_ADDRESS pointing at the bus. PARAMETERS (JSON), all optional:

  {"units": {"a.service": {"UnitFileState": "enabled", "ActiveState": "active", "MainPID": 42}},
   "start": {"result": "done", "error": "", "hold": false}}

Like systemd, it sends JobRemoved and the units' PropertiesChanged only while a client is subscribed
(Manager.Subscribe). LoadUnit of an unknown name gives a unit whose LoadState is "not-found", GetUnit
the NoSuchUnit error. StartUnit of a unit: with "error" set, fails with that D-Bus error name; else
returns a job which, unless "hold", ends at once with "result" (the unit becomes active on "done");
held jobs end when the test calls CompleteJobs(result). The test drives it through the methods on
org.freedesktop.DBus.Mock: SetUnit, RemoveUnit, SetStart, CompleteJobs. Each call is logged in
CALL_LOG as "<time> <method> <arguments>".
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'


def unit_path(name):
    '''The object path systemd gives a unit: every byte but letters and digits as _xx.'''
    escaped = ''.join(c if c.isascii() and c.isalnum() else '_%02x' % ord(c) for c in name)
    return MAIN_OBJ + '/unit/' + escaped


def load(mock, parameters):
    mock.units = {}
    mock.subscribers = set()
    mock.held = []
    mock.next_job = 1
    mock.start = {'result': 'done', 'error': '', 'hold': False}
    mock.start.update(parameters.get('start', {}))
    for name, state in parameters.get('units', {}).items():
        set_unit(mock, name, state.get('UnitFileState', 'enabled'), state.get('ActiveState', 'inactive'),
                 state.get('MainPID', 0), state.get('LoadState', 'loaded'))


def set_unit(mock, name, file_state, active_state, main_pid, load_state='loaded', signal=True):
    path = unit_path(name)
    if path not in mockobject.objects:
        mock.AddObject(path, UNIT_IFACE, {'Id': dbus.String(name), 'LoadState': dbus.String(load_state),
                                          'ActiveState': dbus.String('inactive'),
                                          'UnitFileState': dbus.String('')}, [])
        mockobject.objects[path].AddProperties(SERVICE_IFACE, {'MainPID': dbus.UInt32(0)})
    mock.units[name] = path
    unit = mockobject.objects[path]
    unit.props[UNIT_IFACE]['LoadState'] = dbus.String(load_state)
    unit.props[UNIT_IFACE]['UnitFileState'] = dbus.String(file_state)
    unit.props[SERVICE_IFACE]['MainPID'] = dbus.UInt32(main_pid)
    set_active_state(mock, name, active_state, signal)


def set_active_state(mock, name, active_state, signal=True):
    unit = mockobject.objects[mock.units[name]]
    if unit.props[UNIT_IFACE]['ActiveState'] == active_state:
        return
    unit.props[UNIT_IFACE]['ActiveState'] = dbus.String(active_state)
    if signal and mock.subscribers:
        unit.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                        [UNIT_IFACE, {'ActiveState': dbus.String(active_state, variant_level=1)}, []])


def end_job(mock, job_id, path, name, result):
    if result == 'done':
        set_active_state(mock, name, 'active')
    if mock.subscribers:
        mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [job_id, path, name, result])
    return False


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def Subscribe(self, sender=None):
    self.subscribers.add(sender)


def loaded(mock, name):
    return name in mock.units and mockobject.objects[mock.units[name]].props[UNIT_IFACE]['LoadState'] == 'loaded'


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    if not loaded(self, name):
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.', name='org.freedesktop.systemd1.NoSuchUnit')
    return dbus.ObjectPath(self.units[name])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    if name not in self.units:
        set_unit(self, name, '', 'inactive', 0, 'not-found')
    return dbus.ObjectPath(self.units[name])


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    if self.start['error']:
        raise dbus.exceptions.DBusException(f'Start of {name} refused', name=self.start['error'])
    if not loaded(self, name):
        raise dbus.exceptions.DBusException(f'Unit {name} not found.', name='org.freedesktop.systemd1.NoSuchUnit')
    job_id = self.next_job
    self.next_job += 1
    job_path = f'{MAIN_OBJ}/job/{job_id}'
    if self.start['hold']:
        self.held.append((job_id, job_path, name))
    else:
        GLib.idle_add(end_job, self, job_id, job_path, name, self.start['result'])
    return dbus.ObjectPath(job_path)


@dbus.service.method(MOCK_IFACE, in_signature='sssub', out_signature='')
def SetUnit(self, name, file_state, active_state, main_pid, signal):
    '''Adds or changes a unit; without `signal` no PropertiesChanged is sent (one missed).'''
    set_unit(self, name, file_state, active_state, main_pid, signal=signal)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveUnit(self, name):
    '''The unit file is gone: LoadUnit finds no unit of that name any more.'''
    if name in self.units:
        set_unit(self, name, '', 'inactive', 0, 'not-found')


@dbus.service.method(MOCK_IFACE, in_signature='ssb', out_signature='')
def SetStart(self, result, error, hold):
    self.start = {'result': result, 'error': error, 'hold': hold}


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='u')
def CompleteJobs(self, result):
    held, self.held = self.held, []
    for job_id, job_path, name in held:
        end_job(self, job_id, job_path, name, result)
    return len(held)
