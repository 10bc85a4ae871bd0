/*
 * Turns the typed channel and ID lists into the (channel, ID) pairs a command asks. Define ties
 * the options to this object's texts, Check parses them after the command line is read, and
 * Targets then combines the stored lists. Before a successful Check both lists are empty, and so
 * is the result of Targets.
 */
#include "tool/kt47/TargetList.h"

#include <CLI/CLI.hpp>

#include "kt47/bus/IdList.h"
#include "tool/common/Usage.h"

namespace tool {

namespace {

// Channels and IDs in the order named, each once however often named; 255
// (the one attached child) only when named.
constexpr bus::IdListRules kListRules{255, true, false};

}  // namespace

void TargetList::Define(CLI::App& command, const std::string& idsDefault, bool withChannels) {
    command_ = &command;
    idsTyped_ = idsDefault;
    if (withChannels) {
        command.add_option("--channels", channelsTyped_, "channels: 0, 0-3, 1,5,9-12 (default 0)")->type_name("LIST");
    }
    command.add_option("--ids", idsTyped_, "IDs to ask: " + idsDefault + " by default; 255 only when named")
        ->type_name("RANGE");
}

std::string TargetList::Check() {
    // idsTyped_ starts out holding the default, so its text cannot tell whether the option was
    // typed; the parser's count can.
    idsGiven_ = command_ != nullptr && command_->count("--ids") > 0;
    const bus::IdList channels = bus::ParseIdList(channelsTyped_, kListRules);
    if (!channels.Ok()) {
        return NotWhatItTakes("--channels", "channels from 0 to 255 like 0, 0-3 or 1,5,9-12", channelsTyped_);
    }
    const bus::IdList ids = bus::ParseIdList(idsTyped_, kListRules);
    if (!ids.Ok()) return NotWhatItTakes("--ids", "IDs from 0 to 255 like 7, 0-254 or 1,5,9-12", idsTyped_);
    channels_ = channels.ids;
    ids_ = ids.ids;
    return "";
}

// The channel is the outer loop: channels 0,1 with IDs 5,7 give 0/5, 0/7, 1/5, 1/7.
std::vector<bus::Target> TargetList::Targets() const {
    std::vector<bus::Target> targets;
    for (std::uint8_t channel : channels_) {
        for (std::uint8_t id : ids_) targets.push_back({channel, id});
    }
    return targets;
}

}  // namespace tool
