// The platform services that the library needs besides the D2XX functions:
// a blocking millisecond sleep, and a route for notices meant for the person
// at the machine (a missing device permission, say). Each D2XX backend
// provides them with its functions: the system's sleep for real hardware, the
// simulated bus's virtual clock for the simulator.
#pragma once

#include <cstdint>

namespace platform {

// Blocks for ms milliseconds (on the simulator: advances its virtual clock).
void SleepMilliseconds(std::uint32_t ms);

// Receives every notice: text is one or more whole lines, each ending in "\n".
using NoticeHandler = void (*)(const char* text, void* context);

// Sends text to the handler in force. Without one, it goes to standard error
// unchanged.
void Notice(const char* text);

// Installs a handler, called with context for every later notice; a null
// handler brings back the default (standard error).
void SetNoticeHandler(NoticeHandler handler, void* context);

}  // namespace platform
