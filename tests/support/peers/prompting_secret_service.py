'''A python-dbusmock template of a Secret Service that asks the user before it creates or deletes an
item, as some keyrings do for every deletion: CreateItem and Item.Delete answer with a prompt object
and do nothing until the prompt completes, which it never does here. The login collection is the
default one and unlocked; it holds one item with a damaged key ("not-a-key") that every search finds,
unless the parameter "keys" is "none" (-p '{"keys": "none"}'): then searches find nothing. Sessions use
the "plain" algorithm only. Every call is logged (python3 -m
dbusmock ... -l <log>), so a test can tell a prompt that was shown (Prompt) from one that was dismissed
(Dismiss).
'''

import dbus

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

COLLECTION = '/org/freedesktop/secrets/collection/login'
ITEM = COLLECTION + '/1'
SESSION = '/org/freedesktop/secrets/session/1'
CREATE_PROMPT = '/org/freedesktop/secrets/prompt/create'
DELETE_PROMPT = '/org/freedesktop/secrets/prompt/delete'


def load(mock, parameters):
    found = '[]' if parameters.get('keys') == 'none' else f'[dbus.ObjectPath("{ITEM}")]'
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([dbus.ObjectPath(COLLECTION)], signature='o')})
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', f'''if args[0] != "plain":
    raise dbus.exceptions.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
ret = (dbus.String("", variant_level=1), dbus.ObjectPath("{SESSION}"))
'''),
        ('SearchItems', 'a{ss}', 'aoao', f'ret = (dbus.Array({found}, signature="o"), dbus.Array([], signature="o"))'),
        ('GetSecrets', 'aoo', 'a{o(oayays)}',
         f'ret = {{dbus.ObjectPath("{ITEM}"): (dbus.ObjectPath("{SESSION}"), dbus.ByteArray(b""), '
         f'dbus.ByteArray(b"not-a-key"), "text/plain")}}'),
        ('ReadAlias', 's', 'o', f'ret = dbus.ObjectPath("{COLLECTION}" if args[0] == "default" else "/")'),
        ('Unlock', 'ao', 'aoo', 'ret = (dbus.Array([], signature="o"), dbus.ObjectPath("/"))'),
    ])

    mock.AddObject(SESSION, 'org.freedesktop.Secret.Session', {}, [('Close', '', '', '')])
    mock.AddObject(COLLECTION, 'org.freedesktop.Secret.Collection', {
        'Items': dbus.Array([dbus.ObjectPath(ITEM)], signature='o'),
        'Label': 'Login',
        'Locked': False,
        'Created': dbus.UInt64(0),
        'Modified': dbus.UInt64(0),
    }, [
        ('CreateItem', 'a{sv}(oayays)b', 'oo', f'ret = (dbus.ObjectPath("/"), dbus.ObjectPath("{CREATE_PROMPT}"))'),
        ('SearchItems', 'a{ss}', 'ao', f'ret = dbus.Array({found}, signature="o")'),
    ])
    mock.AddObject(ITEM, 'org.freedesktop.Secret.Item', {
        'Locked': False,
        'Attributes': dbus.Dictionary({}, signature='ss'),
        'Label': 'damaged',
        'Created': dbus.UInt64(0),
        'Modified': dbus.UInt64(0),
    }, [
        ('Delete', '', 'o', f'ret = dbus.ObjectPath("{DELETE_PROMPT}")'),
        ('GetSecret', 'o', '(oayays)',
         f'ret = (dbus.ObjectPath("{SESSION}"), dbus.ByteArray(b""), dbus.ByteArray(b"not-a-key"), "text/plain")'),
    ])
    for prompt in (CREATE_PROMPT, DELETE_PROMPT):
        mock.AddObject(prompt, 'org.freedesktop.Secret.Prompt', {}, [
            ('Prompt', 's', '', ''),
            ('Dismiss', '', '', ''),
        ])
