import QtQuick
import HvMonitor.Core

// The typed password lives in the Monitor and is drawn only as one "●" a character.
InputField {
    objectName: "password"
    shown: Monitor.login.mask
    hint: Monitor.login.placeholder
    px: 11
    onKeyPressed: event => { event.accepted = Monitor.passwordKey(event.key, event.modifiers, event.text) }
}
