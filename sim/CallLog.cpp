#include "sim/CallLog.h"

#include <cstdio>

namespace sim {

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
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

}  // namespace sim
