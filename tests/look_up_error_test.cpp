// What a failed query by name says, for the errors of real Windows too,
// which wine cannot make.

#include <gtest/gtest.h>

#include <windows.h>

#include "look_up_error.h"

namespace {

TEST(LookUpError, OnlyWhereNoOpenCanFindAFileIsTheNextReadingTried) {
    struct answer {
        unsigned long error;
        bool leads_nowhere;
    };
    const answer table[] = {
        {ERROR_FILE_NOT_FOUND, true},
        {ERROR_PATH_NOT_FOUND, true},
        {ERROR_INVALID_DRIVE, true},
        {ERROR_INVALID_NAME, true},
        {ERROR_BAD_PATHNAME, true},
        {ERROR_FILENAME_EXCED_RANGE, true},  // a name too long
        {ERROR_DIRECTORY, true},
        {ERROR_CANT_RESOLVE_FILENAME, true},  // a loop of links
        {ERROR_BAD_NETPATH, true},            // a server that is not there
        {ERROR_BAD_NET_NAME, true},           // a share that is not there
        // A file may be there that a look without access rights finds, and
        // the merge stops at.
        {ERROR_ACCESS_DENIED, false},
        {ERROR_SHARING_VIOLATION, false},  // a paging file
        {ERROR_INVALID_PARAMETER, false},  // wine: a FIFO, a device, a socket
        {ERROR_INVALID_FUNCTION, false},   // a device that answers no query
        {ERROR_BAD_DEV_TYPE, false},       // wine: NUL, and a server that is not there
        {ERROR_NOT_READY, false},          // a drive without its disk
        {ERROR_NETNAME_DELETED, false},    // a share that went away meanwhile
        {ERROR_LOGON_FAILURE, false},
    };
    for (const answer& each : table)
        EXPECT_EQ(leads_nowhere(each.error), each.leads_nowhere) << each.error;
}

}  // namespace
