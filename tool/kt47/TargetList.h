// The --channels LIST and --ids RANGE of the commands that ask many IDs
// (scan, watch, health --ids): defined, checked and turned into the
// (channel, ID) targets in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"

namespace CLI {
class App;
}

namespace tool {

class TargetList {
public:
    // Adds --channels (unless withChannels is false: the command takes the
    // common --channel) and --ids to the command; idsDefault is what --ids
    // stands for when not typed ("0-254").
    void Define(CLI::App& command, const std::string& idsDefault, bool withChannels = true);
    // Reads both: "" when they are fine, else the usage error.
    std::string Check();
    // Whether --ids was typed.
    bool IdsGiven() const { return idsGiven_; }

    // Every (channel, ID), channels first, in the order named, each once.
    std::vector<bus::Target> Targets() const;
    const std::vector<std::uint8_t>& Channels() const { return channels_; }
    const std::vector<std::uint8_t>& Ids() const { return ids_; }

private:
    std::string channelsTyped_ = "0";
    std::string idsTyped_;
    bool idsGiven_ = false;
    CLI::App* command_ = nullptr;
    std::vector<std::uint8_t> channels_;
    std::vector<std::uint8_t> ids_;
};

}  // namespace tool
