/*
 * Draws 16 bytes from the system's random source and writes them as hex text, giving an empty
 * string on failure.
 */
#include "tool/kt47/console/SessionToken.h"

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace console {

namespace {

bool RandomBytes(std::uint8_t* bytes, std::size_t size) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so it continues
    // from done.
    while (done < size) {
        const ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
#endif
}

}  // namespace

std::string NewSessionToken() {
    std::uint8_t bytes[16];
    if (!RandomBytes(bytes, sizeof bytes)) return "";
    std::string token;
    for (std::uint8_t byte : bytes) {
        // Two digits and the terminating zero; the padding keeps 10 as "0a".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

}  // namespace console
