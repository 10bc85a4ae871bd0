// What a program can ask of its D2XX backend beside the D2XX functions:
// which backend it is and whether it reaches a driver. Every backend provides
// both (see README.md here). A program asks before its first D2XX call, so
// that it can refuse in its own words and with its own exit code.
#pragma once

#include <string>

namespace d2xx {

// One line for --version: the backend's name ("libftdi", "ftd2xx",
// "simulated", "scripted") and what it says of its driver, its version where
// the driver tells it.
std::string DriverDescription();

// Empty when the D2XX functions reach a driver. Otherwise one line, without
// a line end, that says why not and what to do (FTDI's driver is not
// installed, or the FTD2XX.dll found is the simulator's); every D2XX call
// then fails as though no device were attached. Once a program has asked,
// the calls leave the telling to it; else the first call gives the line to
// platform::Notice.
std::string DriverProblem();

}  // namespace d2xx
