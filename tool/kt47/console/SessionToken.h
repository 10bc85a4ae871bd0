// The console's token: 128 bits from the system's random source (getrandom
// on Linux, BCryptGenRandom on Windows), as 32 hex digits, new every run.
#pragma once

#include <string>

namespace console {

// The token, or "" when the system gave no random bytes (the server does not start then).
std::string NewSessionToken();

}  // namespace console
