'''A stand-in for the desktop's GlobalShortcuts portal, for python3-dbusmock.

Answers CreateSession and BindShortcuts the way the portal does: with the path of a request
object, on which a Response signal follows (0: granted). Parameters: {"refuse": true} answers
BindShortcuts with 1 (the user declined); {"fail_binding": true} answers it with an error reply.
Tests emit Activated through the mock interface.
'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_PREFIX = '/org/freedesktop/portal/desktop/session/mock/'


def respond(mock, token, code, results):
    path = '/org/freedesktop/portal/desktop/request/mock/' + token
    mock.AddObject(path, REQUEST_IFACE, {}, [])
    from dbusmock.mockobject import objects
    objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}', [dbus.UInt32(code), results])
    return dbus.ObjectPath(path)


def create_session(mock, options):
    session = dbus.ObjectPath(SESSION_PREFIX + str(options['session_handle_token']))
    mock.sessions.append(str(session))
    return respond(mock, str(options['handle_token']), 0, dbus.Dictionary({'session_handle': session}, signature='sv'))


def bind_shortcuts(mock, session, shortcuts, parent_window, options):
    mock.bound.append([(str(s[0]), dict(s[1])) for s in shortcuts])
    if mock.fail_binding:
        raise dbus.exceptions.DBusException('no shortcuts for this application',
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    if mock.refuse:
        return respond(mock, str(options['handle_token']), 1, dbus.Dictionary({}, signature='sv'))
    results = dbus.Dictionary({'shortcuts': dbus.Array(
        [dbus.Struct((s[0], dbus.Dictionary({'description': s[1]['description'],
                                             'trigger_description': 'Ctrl+Shift+E'}, signature='sv')))
         for s in shortcuts], signature='(sa{sv})')}, signature='sv')
    return respond(mock, str(options['handle_token']), 0, results)


def load(mock, parameters):
    mock.sessions = []
    mock.bound = []
    mock.refuse = bool(parameters.get('refuse', False))
    mock.fail_binding = bool(parameters.get('fail_binding', False))
    mock.AddMethod(MAIN_IFACE, 'CreateSession', 'a{sv}', 'o', create_session)
    mock.AddMethod(MAIN_IFACE, 'BindShortcuts', 'oa(sa{sv})sa{sv}', 'o', bind_shortcuts)
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(1)})
