'''Types keys into the focused window of a headless mutter through its RemoteDesktop service,
as a remote-desktop client does (mutter has no virtual-keyboard protocol for wtype).

Reads commands from the FIFO named first, one a line: "ctrl KEY" presses KEY with Control held.
Prints "ready" once the remote-desktop session runs, and "sent" after each command.
'''

import os
import sys
import time

import dbus

SERVICE = 'org.gnome.Mutter.RemoteDesktop'
CONTROL_L = 0xffe3
SHIFT_L = 0xffe1

bus = dbus.SessionBus()
# mutter runs the session's command before all of its services are on the bus: wait for this one.
deadline = time.monotonic() + 30
while not bus.name_has_owner(SERVICE):
    if time.monotonic() > deadline:
        sys.exit(SERVICE + ' did not appear on the session bus')
    time.sleep(0.05)
desktop = bus.get_object(SERVICE, '/org/gnome/Mutter/RemoteDesktop')
session = bus.get_object(SERVICE, desktop.CreateSession(dbus_interface=SERVICE))
keys = dbus.Interface(session, SERVICE + '.Session')
keys.Start()


def key(keysym, pressed):
    keys.NotifyKeyboardKeysym(dbus.UInt32(keysym), dbus.Boolean(pressed))


# The first key of a new virtual keyboard only sets it up in the focused client: a Shift tap
# goes first, so that no key a test types is lost.
key(SHIFT_L, True)
key(SHIFT_L, False)
print('ready', flush=True)


# Read and write: the FIFO never reaches its end between two writers.
with os.fdopen(os.open(sys.argv[1], os.O_RDWR), 'r', encoding='utf-8') as commands:
    for line in commands:
        words = line.split()
        if len(words) == 2 and words[0] == 'ctrl':
            keysym = ord(words[1])
            key(CONTROL_L, True)
            key(keysym, True)
            key(keysym, False)
            key(CONTROL_L, False)
        elif len(words) == 2 and words[0] == 'type':
            for c in words[1]:
                key(ord(c), True)
                key(ord(c), False)
        print('sent', flush=True)
os._exit(0)
