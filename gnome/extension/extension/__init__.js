// The entry point of GNOME Shell 43 and 44, which load an extension's
// extension.js through the legacy importer: that importer takes this
// directory, of the same name, before extension.js (the 45+ entry point,
// an ES module it could not load).
/* exported init */
const Me = imports.misc.extensionUtils.getCurrentExtension();

function init() {
    return Me.imports.service.createDragMonitorService(imports.gi, global);
}
