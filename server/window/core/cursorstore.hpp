// Read cursors in cursors.json beside windows.json: restored before the windows load, saved
// by a saver every 2 seconds when they rose, and once more on the way out.
#pragma once

#include <string>

namespace zvt::window {

class Manager;

// Empty without a store path, which turns saving off.
std::string cursorsPath(const Manager& m);
// A missing or damaged file leaves the table empty; entries without ids or with a cursor
// of 0 or less are dropped.
void restoreCursors(Manager& m);
// Writes the positive cursors of existing windows when any rose since the last save; a
// failed write keeps them dirty for the next try.
void FlushCursors(Manager& m);
// The saver, until the Manager's tasks end; it saves once more then.
void StartCursorSaver(Manager& m);

}  // namespace zvt::window
