// Ctrl-C and SIGTERM (on Windows Ctrl-C and Ctrl-Break), caught by one
// handler for the whole program. While some part of the run heeds them (a
// wait, an assign run), the handler only notes the signal, and that part ends
// in its own way: a wait stops, a cycle finishes its record. Anywhere else the
// signal ends the process as it would without a handler.
#pragma once

#include <cstdint>

#include "kt47/bus/MasterChoice.h"

namespace tool {

// Installs the handler; once, at the start.
void CatchStopSignals();

// While one lives (made with heed true), a stop signal is noted instead of
// ending the process.
class HeedStop {
public:
    explicit HeedStop(bool heed = true);
    ~HeedStop();
    HeedStop(const HeedStop&) = delete;
    HeedStop& operator=(const HeedStop&) = delete;

private:
    bool heed_;
};

// A stop signal was noted.
bool StopNoted();
// Its name for messages ("SIGINT", "SIGTERM"; "Ctrl-C", "Ctrl-Break" on
// Windows), "" when none was noted.
const char* StopName();

// The pause between looks for the master: the platform's sleep, and the end
// of the wait once a stop is noted.
class StopPause : public bus::WaitPause {
public:
    bool Pause(std::uint32_t ms) override;
};

}  // namespace tool
