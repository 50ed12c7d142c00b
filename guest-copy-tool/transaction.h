// Nottle's seven directory-transaction steps, each one call relative to an
// open root folder: "stage", "copy", "flush-stage", "commit", "remove-file",
// "remove-stage" and "flush-root". Nothing that exists is ever replaced:
// the staging folder and every file are created exclusively and the commit
// is one rename that refuses an existing name.
#pragma once

#include <string_view>

namespace nottle {

// One path component that may be created or named inside the target: 1 to
// 255 bytes, not "." or "..", no byte below 0x20, no "/", "\" or 0x7F.
bool safe_name(const char* name);
// A safe name beginning ".morve-append-".
bool stage_name(const char* name);

// Runs the step `arguments[0]` with its operands (`count` words in all) and
// returns the exit status; the caller has checked that there is a step.
int runTransaction(int count, char** arguments);

}  // namespace nottle
