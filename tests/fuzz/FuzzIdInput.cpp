// The console number reader with any input: it takes only a whole,
// non-negative decimal number that fits an int, and reports exactly it.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool/IdInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* input = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (input == nullptr) return 0;
    int value = -1;
    const bool ok = tool::ReadIdNumber(input, &value);
    std::fclose(input);
    if (!ok) {
        if (value != -1) std::abort();  // left alone
        return 0;
    }
    // The first token must be that number, written in decimal.
    std::string text(reinterpret_cast<const char*>(data), size);
    const auto begin = text.find_first_not_of(" \t\n\r\v\f");
    if (begin == std::string::npos) std::abort();
    const auto end = text.find_first_of(" \t\n\r\v\f", begin);
    const std::string token = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    char* stop = nullptr;
    const long long parsed = std::strtoll(token.c_str(), &stop, 10);
    if (*stop != '\0' || token.size() != std::string(token.c_str()).size()) std::abort();
    if (value < 0 || parsed != value || parsed > INT_MAX) std::abort();
    return 0;
}
