// What a failed query by name says of the name, by the system's error code
// (the table and its reasons: doc/design.md, "Opening the output").
//
// No such name is a page: the merge's open, which asks for more, fails as
// well (but for a FIFO or a device under Wine, which answer as a socket does,
// which does not open).
// Whether the line's next reading is tried follows the merge, which goes on
// only where a look without access rights fails too: where nothing is there,
// the name cannot be a file's, links go round in a loop, or the server or
// the share is not there. Where a file may be there but will not tell
// (access denied, a sharing violation, a device), and for any error not
// named here, the look-up stops. Wine answers a server that is not there as
// it answers NUL, which opens: that answer stops it too.

#include "look_up_error.h"

#include <windows.h>

bool leads_nowhere(unsigned long error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:  // a loop of links
    case ERROR_BAD_NETPATH:            // a server that is not there
    case ERROR_BAD_NET_NAME:           // a share that is not there
        return true;
    default:
        return false;
    }
}
