/*
 * Feeds tool::ReadIdNumber a table of texts through temporary files and checks both its result and
 * the number it stores. Parse gives each text its own file, so bytes left unread by one case never
 * reach the next.
 */
#include "tool/IdInput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Parsed {
    bool ok;
    int value;
};

Parsed Parse(const std::string& text) {
    std::FILE* input = std::tmpfile();
    // Writing by size rather than as a C string carries an embedded NUL into the file.
    std::fwrite(text.data(), 1, text.size(), input);
    // A stream must be repositioned between writing and reading; this also returns to the first
    // byte.
    std::rewind(input);
    // No accepted case yields -12345, so finding it afterwards shows that a rejected text left the
    // output untouched.
    Parsed parsed{false, -12345};
    parsed.ok = tool::ReadIdNumber(input, &parsed.value);
    std::fclose(input);
    return parsed;
}

TEST(IdInput, AcceptsOnlyWholeNonNegativeDecimalNumbersThatFitAnInt) {
    struct Case {
        std::string text;
        bool ok;
        int value;
    };
    // The limit is on the value, not the digit count: 34 behind many zeros passes, as does
    // 2147483647, while 2147483648 is one past a 32-bit int.
    const Case cases[] = {
        {"34\n", true, 34},
        {"  34  \n", true, 34},
        {"\r\n\t34\r\n", true, 34},
        {"+34", true, 34},
        {"-0", true, 0},
        {"0000000000000000000000000000000000000000000034", true, 34},
        {"255", true, 255},
        {"2147483647", true, 2147483647},
        {"34 35", true, 34},  // one number is read; the rest stays unread
        {"-1", false, -12345},
        {"-2", false, -12345},
        {"2147483648", false, -12345},
        {"99999999999999999999999999999999999999999999", false, -12345},
        {"-99999999999999999999999999999999999999999999", false, -12345},
        {"34abc", false, -12345},
        {"3.5", false, -12345},
        {"0x22", false, -12345},
        {"+", false, -12345},
        {"-", false, -12345},
        {"+-3", false, -12345},
        {"\xC3\xA9", false, -12345},
        {"3\xC3\xA9", false, -12345},
        {"\xEF\xBB\xBF" "34", false, -12345},  // a byte-order mark before the digits
        {"\xB3\xB4", false, -12345},
        {std::string("3\0" "4", 3), false, -12345},  // a NUL inside the token
        {"", false, -12345},
        {" \n \n", false, -12345},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(parsed.ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    }
}

}  // namespace
