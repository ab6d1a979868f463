// The entry point of GNOME Shell 45 and later, an ES module. The service is
// the plain script service.js, shared with the entry point of 43 and 44
// (extension/__init__.js), evaluated here as a function body.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

function loadService(directory) {
    const [, contents] = directory.get_child('service.js').load_contents(null);
    const source = new TextDecoder().decode(contents);
    // eslint-disable-next-line no-new-func
    return new Function(`${source}\nreturn createDragMonitorService;`)();
}

export default class DragMonitorExtension extends Extension {
    enable() {
        const createService = loadService(this.dir);
        this._service = createService({Clutter, Gio, GLib, Meta}, global);
        this._service.enable();
    }

    disable() {
        this._service?.disable();
        this._service = null;
    }
}
