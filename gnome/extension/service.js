// What drag-monitor asks of the shell, on the session bus: the drag
// selection's change count, the pointer's buttons, the offered types and a
// bounded read of text/uri-list. Both entry points load this one file: it is
// a plain script (no import or export), and createDragMonitorService is its
// only name.
/* exported createDragMonitorService */

var createDragMonitorService = function (gi, shellGlobal) {
    const {Clutter, Gio, GLib, Meta} = gi;

    const busPath = '/org/gnome/Shell/Extensions/DragMonitor';
    const interfaceXml = `
<node>
  <interface name="org.gnome.Shell.Extensions.DragMonitor">
    <method name="State">
      <arg type="t" direction="out" name="changeCount"/>
      <arg type="u" direction="out" name="buttons"/>
    </method>
    <method name="Types">
      <arg type="t" direction="out" name="changeCount"/>
      <arg type="as" direction="out" name="types"/>
    </method>
    <method name="ReadUriList">
      <arg type="t" direction="in" name="changeCount"/>
      <arg type="u" direction="in" name="timeLimitMs"/>
      <arg type="b" direction="out" name="answered"/>
      <arg type="ay" direction="out" name="uriList"/>
    </method>
  </interface>
</node>`;

    // The bounds of one read, as drag-monitor's X11 binding reads the XDND
    // selection: 8 MiB, 1 s in all, and 0.1 s after the primary button's
    // release, by which time no source still answers.
    const uriListSizeLimit = 8 << 20;
    const readTimeLimitMs = 1000;
    const readTimeAfterReleaseMs = 100;
    const readCheckIntervalMs = 10;
    // Reads at one time: whoever calls cannot make the shell hold more than
    // this many lists.
    const readsInFlightLimit = 4;
    const uriListType = 'text/uri-list';

    const dnd = Meta.SelectionType.SELECTION_DND;
    const selection = shellGlobal.display.get_selection();
    // Counts the drags' new owners only: a source clears the selection when
    // it finishes, possibly while the next press is already held, and that
    // must not look like a new drag.
    let changeCount = 0;
    let ownerSignal = 0;
    let exported = null;
    const reads = new Set();

    function primaryHeld() {
        const [, , mods] = shellGlobal.get_pointer();
        return (mods & Clutter.ModifierType.BUTTON1_MASK) !== 0;
    }

    function buttons() {
        const [, , mods] = shellGlobal.get_pointer();
        let mask = 0;
        if (mods & Clutter.ModifierType.BUTTON1_MASK)
            mask |= 1;
        if (mods & Clutter.ModifierType.BUTTON3_MASK)
            mask |= 2;
        if (mods & Clutter.ModifierType.BUTTON2_MASK)
            mask |= 4;
        return mask;
    }

    function offeredTypes() {
        return selection.get_mimetypes(dnd) ?? [];
    }

    function noAnswer() {
        return GLib.Variant.new_tuple([
            new GLib.Variant('b', false), new GLib.Variant('ay', []),
        ]);
    }

    function readUriList([askedCount, timeLimitMs], invocation) {
        if (askedCount !== changeCount || reads.size >= readsInFlightLimit ||
            !offeredTypes().includes(uriListType)) {
            invocation.return_value(noAnswer());
            return;
        }
        const started = GLib.get_monotonic_time() / 1000;
        let deadline = started + Math.min(timeLimitMs, readTimeLimitMs);
        let released = false;
        const cancellable = new Gio.Cancellable();
        const output = Gio.MemoryOutputStream.new_resizable();
        const read = {cancellable, timer: 0};
        reads.add(read);
        const check = () => {
            const now = GLib.get_monotonic_time() / 1000;
            if (!released && !primaryHeld()) {
                released = true;
                deadline = Math.min(deadline, now + readTimeAfterReleaseMs);
            }
            if (now >= deadline || changeCount !== askedCount)
                cancellable.cancel();
            return GLib.SOURCE_CONTINUE;
        };
        read.timer = GLib.timeout_add(GLib.PRIORITY_DEFAULT,
            readCheckIntervalMs, check);
        check();
        // One byte over the limit tells a list that is too long.
        selection.transfer_async(dnd, uriListType, uriListSizeLimit + 1,
            output, cancellable, (_selection, result) => {
                GLib.source_remove(read.timer);
                reads.delete(read);
                let done = false;
                try {
                    done = selection.transfer_finish(result);
                    output.close(null);
                } catch (e) {
                    done = false;
                }
                const bytes = done ? output.steal_as_bytes() : null;
                if (!bytes || bytes.get_size() > uriListSizeLimit ||
                    changeCount !== askedCount) {
                    invocation.return_value(noAnswer());
                    return;
                }
                invocation.return_value(GLib.Variant.new_tuple([
                    new GLib.Variant('b', true),
                    GLib.Variant.new_from_bytes(new GLib.VariantType('ay'),
                        bytes, true),
                ]));
            });
    }

    const methods = {
        State() {
            return [changeCount, buttons()];
        },
        Types() {
            return [changeCount, offeredTypes()];
        },
        ReadUriListAsync(parameters, invocation) {
            readUriList(parameters, invocation);
        },
    };

    return {
        enable() {
            ownerSignal = selection.connect('owner-changed',
                (_selection, type, owner) => {
                    if (type === dnd && owner)
                        changeCount++;
                });
            exported = Gio.DBusExportedObject.wrapJSObject(interfaceXml,
                methods);
            exported.export(Gio.DBus.session, busPath);
        },
        disable() {
            exported?.unexport();
            exported = null;
            if (ownerSignal)
                selection.disconnect(ownerSignal);
            ownerSignal = 0;
            for (const read of reads)
                read.cancellable.cancel();
        },
    };
};
