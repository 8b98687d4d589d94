#pragma once

// Windows: whether a query by name that failed with `error` says that nothing
// is there that the merge would stop at, so that the next reading of the line
// is tried (the table is in doc/design.md, "Opening the output").
bool leads_nowhere(unsigned long error);
