// A module's errorText as one line: the text without the line end that the
// library's messages carry ("\r\n", or "\n" alone), read within the 256
// characters of the field whether or not it is terminated.
#pragma once

#include <cstring>
#include <string>

inline std::string ErrorLine(const char* errorText) {
    std::string line(errorText, strnlen(errorText, 256));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}
