#include "tool/IdInput.h"

#include <climits>

namespace tool {

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Longest token kept; anything longer is no ID.
constexpr int kMaxToken = 32;

}  // namespace

bool ReadIdNumber(std::FILE* input, int* value) {
    int c = std::fgetc(input);
    while (c != EOF && IsSpace(c)) c = std::fgetc(input);

    char token[kMaxToken];
    int length = 0;
    bool tooLong = false;
    for (; c != EOF && !IsSpace(c); c = std::fgetc(input)) {
        if (length < kMaxToken) {
            token[length++] = static_cast<char>(c);
        } else {
            tooLong = true;  // read on to the token's end, keep nothing
        }
    }
    if (length == 0 || tooLong) return false;

    int i = 0;
    bool negative = false;
    if (token[0] == '+' || token[0] == '-') {
        negative = token[0] == '-';
        i = 1;
    }
    if (i == length) return false;
    long long number = 0;
    for (; i < length; ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
        number = number * 10 + (token[i] - '0');
        if (number > INT_MAX) return false;
    }
    if (negative && number != 0) return false;
    *value = static_cast<int>(number);
    return true;
}

}  // namespace tool
