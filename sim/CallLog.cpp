/*
 * Turns a recorded call into one line of text and back again. ToLine puts the fields in a fixed
 * order behind " name=" markers, and FromLine finds the same markers and reads from the end of
 * each, so a change to a marker has to be made in both.
 */
#include "sim/CallLog.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sim {

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Room for a space, two hex digits and the closing null, which is the longest output of either
    // format.
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Call::ToLine() const {
    std::string line = function + " dev=" + std::to_string(device) + " args=";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + std::to_string(args[i]);
    line += " status=" + std::to_string(status) + " count=" + std::to_string(count) + " bytes=" + HexBytes(bytes);
    return line;
}

bool Call::FromLine(const std::string& line, Call* call) {
    const auto dev = line.find(" dev="), args = line.find(" args="), status = line.find(" status="),
               count = line.find(" count="), bytes = line.find(" bytes=");
    if (dev == std::string::npos || args == std::string::npos || status == std::string::npos ||
        count == std::string::npos || bytes == std::string::npos) {
        return false;
    }
    Call parsed;
    parsed.function = line.substr(0, dev);
    // The 5 skips " dev=", and atoi stops at the space before the next marker.
    parsed.device = std::atoi(line.c_str() + dev + 5);
    // With no arguments this text is empty, so the loop adds nothing and args stays empty.
    std::stringstream argList(line.substr(args + 6, status - args - 6));
    for (std::string arg; std::getline(argList, arg, ',');) {
        parsed.args.push_back(static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
    }
    parsed.status = static_cast<std::uint32_t>(std::strtoul(line.c_str() + status + 8, nullptr, 10));
    parsed.count = static_cast<std::uint32_t>(std::strtoul(line.c_str() + count + 7, nullptr, 10));
    std::stringstream hex(line.substr(bytes + 7));
    for (std::string pair; hex >> pair;) parsed.bytes.push_back(static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
    *call = std::move(parsed);
    return true;
}

}  // namespace sim
