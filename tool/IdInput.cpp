#include "tool/IdInput.h"

#include <climits>

namespace tool {

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool ReadIdNumber(std::FILE* input, int* value) {
    int c = std::fgetc(input);
    while (c != EOF && IsSpace(c)) c = std::fgetc(input);
    if (c == EOF) return false;

    // The token runs to the next white space or the end of input; it is read
    // whole even when it is no number, so that nothing of it is left behind.
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(input);
    }
    bool digits = false, number = true, tooLarge = false;
    long long magnitude = 0;
    for (; c != EOF && !IsSpace(c); c = std::fgetc(input)) {
        if (c < '0' || c > '9') {
            number = false;
            continue;
        }
        digits = true;
        if (!tooLarge) {
            magnitude = magnitude * 10 + (c - '0');
            tooLarge = magnitude > INT_MAX;
        }
    }
    if (!digits || !number || tooLarge || (negative && magnitude != 0)) return false;
    *value = static_cast<int>(magnitude);
    return true;
}

}  // namespace tool
