#include "tool/IdInput.h"

#include <climits>

#include "tool/common/DecimalNumber.h"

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
    DecimalAccumulator magnitude(INT_MAX);
    bool number = true;
    for (; c != EOF && !IsSpace(c); c = std::fgetc(input)) {
        if (!magnitude.Add(static_cast<char>(c))) number = false;
    }
    if (!magnitude.HasDigits() || !number || magnitude.TooLarge() || (negative && magnitude.Value() != 0)) return false;
    *value = static_cast<int>(magnitude.Value());
    return true;
}

}  // namespace tool
