// Reading the operator's new ID from the console.
#pragma once

#include <cstdio>

namespace tool {

// Reads one whitespace-delimited token, as "%d" would find it, and accepts it
// only when it is a whole decimal integer (an optional sign, then digits) that
// fits an int and is not negative. False for anything else, including end of
// input; *value is then left alone.
bool ReadIdNumber(std::FILE* input, int* value);

}  // namespace tool
