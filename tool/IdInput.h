// Reading the operator's new ID from the console.
#pragma once

#include <cstdio>

namespace tool {

// Reads one whitespace-delimited token, as "%d" would find it (leading white
// space and empty lines skipped), and accepts it only when it is a whole
// decimal integer (an optional sign, then digits, leading zeros allowed) that
// fits an int and is not negative ("-0" is 0). False for anything else,
// including end of input; *value is then left alone.
bool ReadIdNumber(std::FILE* input, int* value);

}  // namespace tool
