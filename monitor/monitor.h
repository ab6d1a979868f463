// The monitor core: process-wide state, start-up, one poll, the line writer
// and the drag-start payload. main() runs startUp() and then pollOnce()
// forever; tests drive the same functions one poll at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/utf8.h"

// Monitor state, set by startUp() and written only by pollOnce().
extern double idleInterval;       // seconds between polls, button up
extern double activeInterval;     // seconds between polls, button down
extern double heartbeatInterval;  // summed poll intervals per "tick"
extern Output* output;
extern Pasteboard* pasteboard;
extern std::int64_t restingChangeCount;  // change count of the last up poll
extern std::int64_t pressChangeCount;    // baseline of the current press
extern bool wasDown;                     // primary button at the last poll
extern bool dragging;                    // "drag-start" written this press
// The poll intervals summed since the tick, in whole milliseconds.
extern std::int64_t sinceHeartbeat;

// Sets up the monitor state and writes "ready".
void startUp();

// One poll: samples the button (and the change count when needed), writes
// the events due, and sleeps for the poll's interval.
void pollOnce();

// Writes event as one line on output. Drops it silently when it cannot be
// serialized or memory runs out making the line; ends the process with
// status 0 when the write fails.
void emit(const EventObject& event);

// Adds "types" and then "folders" to a drag-start object.
void addDragStartPayload(EventObject& dragStart);

// The number of dragged file URLs that name directories.
std::int64_t draggedFolderCount();
