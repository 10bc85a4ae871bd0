// kt47-setid: gives the module attached behind the KT47 master a new ID.
#include <cstdio>
#include <string>

#include "kt47/d2xx/Driver.h"
#include "tool/SetIdDialogue.h"

int main() {
    // Without a driver the dialogue finds no device and ends as it does
    // then; why, and what to do, goes first to standard error.
    const std::string driverProblem = d2xx::DriverProblem();
    if (!driverProblem.empty()) std::fprintf(stderr, "kt47-setid: %s\n", driverProblem.c_str());
    return tool::RunSetIdDialogue(stdin);
}
