// The console number reader with any input, against a reading of the same
// bytes of its own: the first token (bytes between C white space) is taken
// exactly when it is an optional sign and then decimal digits only, whose
// value fits an int and is not below 0 ("-0", "-000" are 0); the value is
// then reported, and otherwise *value is left alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/Oracle.h"
#include "tool/IdInput.h"

namespace {

constexpr int kUntouched = -7777;

struct Reading {
    bool accepted = false;
    int value = 0;
};

// Compares digit strings instead of accumulating, so that no arithmetic of the
// reader's kind is repeated.
Reading ReadIndependently(const std::string& text) {
    static const std::string kSpace(" \t\n\r\v\f");
    Reading reading;
    const std::size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string::npos) return reading;
    const std::size_t end = std::min(text.find_first_of(kSpace, begin), text.size());
    std::string token = text.substr(begin, end - begin);
    bool negative = false;
    if (token[0] == '+' || token[0] == '-') {
        negative = token[0] == '-';
        token.erase(0, 1);
    }
    if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return reading;
    const std::size_t significant = token.find_first_not_of('0');
    const std::string digits = significant == std::string::npos ? "0" : token.substr(significant);
    if (negative && digits != "0") return reading;
    static const std::string kIntMax = "2147483647";
    if (digits.size() > kIntMax.size() || (digits.size() == kIntMax.size() && digits > kIntMax)) return reading;
    reading.accepted = true;
    reading.value = std::stoi(digits);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oracle::Require;
    const Reading expected = ReadIndependently(std::string(reinterpret_cast<const char*>(data), size));
    static std::uint8_t none;  // an empty input still needs a buffer to point at
    std::FILE* input = fmemopen(size > 0 ? const_cast<std::uint8_t*>(data) : &none, size, "rb");
    if (input == nullptr) std::abort();
    int value = kUntouched;
    const bool ok = tool::ReadIdNumber(input, &value);
    std::fclose(input);
    Require(ok == expected.accepted, ok ? "a token that is no such number was taken" : "a whole number was refused");
    Require(value == (ok ? expected.value : kUntouched),
            ok ? "the value taken is not the number read" : "a refusal changed the value");
    return 0;
}
