#pragma once

// A page is merged as one whole version of itself. A page that takes more
// than one read may be written by another program between them, and a body
// of old bytes and new ones together is a page that never was. So where it
// has changed by its last read, what was written of its body is taken back
// off the output, and the page is copied again from its start, as it is
// now, a few times at most.

#include <cstdio>
#include <functional>

#include "resolver.h"
#include "stream_sink.h"

enum class copy_outcome { copied, page_unreadable, output_unwritable };

// Copies the page's body once, from where the page stands, into the
// output, and says how that went. All of it is written when it returns.
using copy_page_once = std::function<copy_outcome(opened_page& page)>;

// A page still changing after this many copies is being written all the
// while (a log, a download): waiting for it to settle could take for ever,
// and a run that ends with a message tells the user more than one that
// hangs.
inline constexpr int tries_for_one_version = 3;

// Copies `page` into `output` with `copy_once` as one version: where it has
// changed since its first read, the output is cut back to where its body
// began and it is copied again, up to tries_for_one_version times in all.
// page_unreadable where it keeps changing (the output then ends where its
// body began), or where the output cannot go back (`output_can_go_back` is
// false: a pipe or a device), where what was written of it stays.
copy_outcome copy_as_one_version(opened_page& page, stream_sink& output, bool output_can_go_back,
                                 const copy_page_once& copy_once);
