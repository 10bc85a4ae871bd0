// The console dialogue that gives the attached child module a new ID.
#pragma once

#include <cstdio>

namespace tool {

// Runs the dialogue once on standard output, reading the new ID from input.
// Returns the process exit code: 1 when the dialogue reached its end (whether
// the read-back ID matched or not), 0 on every other way out.
int RunSetIdDialogue(std::FILE* input);

}  // namespace tool
