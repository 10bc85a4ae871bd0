// The KT47_SIM syntax: items separated by ';'.
//   master=ID[,noopen]                   a master unit; the items after it are its own
//   child=ID[,channel:C][,keepid]        a child behind the latest master
//   fault=KIND[:VALUE][@N]               a fault of the latest master (see kKinds);
//                                        call-* faults count D2XX calls on the whole bus
//   log=PATH                             append every D2XX call to PATH
//   timing=on[,latency:MS][,relay:MS]    exchanges take real time (see TimingModel)
//   none                                 no master at all
// A child or fault before any master belongs to a master with ID 1. A
// description without master, child, fault or none (say, only a log) is the
// default bus: one master with one child at ID 12.
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/Bus.h"

namespace sim {

namespace {

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, at - start)));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A decimal or 0x-prefixed number no larger than max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || parsed > max) return false;
    *value = parsed;
    return true;
}

struct KindName {
    const char* name;
    FaultKind kind;
    bool needsValue;
    unsigned long maxValue;
};

const KindName kKinds[] = {
    {"write-error", FaultKind::WriteError, false, 0xFFFFFFFFul},
    {"read-error", FaultKind::ReadError, false, 0xFFFFFFFFul},
    {"timeouts-error", FaultKind::TimeoutsError, false, 0xFFFFFFFFul},
    {"reset-error", FaultKind::ResetError, false, 0xFFFFFFFFul},
    {"silent", FaultKind::Silent, false, 0},
    {"cut", FaultKind::CutReply, true, 0xFFFFFFFFul},
    {"status", FaultKind::WrongStatus, true, 0xFF},
    {"checksum", FaultKind::BadChecksum, false, 0},
    {"length", FaultKind::LyingLength, true, 0xFFFF},
    {"call-error", FaultKind::CallError, false, 0},
    {"call-short", FaultKind::CallShort, false, 0},
    {"call-zero", FaultKind::CallZero, false, 0},
    {"call-corrupt", FaultKind::CallCorrupt, false, 0xFFFF},
};

bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    std::string spec = text;
    fault->nth = 0;
    const auto at = spec.find('@');
    if (at != std::string::npos) {
        unsigned long nth = 0;
        if (!ParseNumber(spec.substr(at + 1), 0xFFFFFFFFul, &nth) || nth == 0) {
            *error = "bad exchange number in fault '" + text + "'";
            return false;
        }
        fault->nth = static_cast<std::uint32_t>(nth);
        spec = spec.substr(0, at);
    }
    const auto colon = spec.find(':');
    const std::string name = spec.substr(0, colon);
    for (const KindName& kind : kKinds) {
        if (name != kind.name) continue;
        fault->kind = kind.kind;
        fault->value = 0;
        if (colon == std::string::npos) {
            if (kind.needsValue) {
                *error = "fault '" + name + "' needs a value, as in " + name + ":3";
                return false;
            }
            return true;
        }
        unsigned long value = 0;
        if (kind.maxValue == 0 || !ParseNumber(spec.substr(colon + 1), kind.maxValue, &value)) {
            *error = "bad value in fault '" + text + "'";
            return false;
        }
        fault->value = static_cast<std::uint32_t>(value);
        return true;
    }
    *error = "unknown fault '" + name + "'";
    return false;
}

bool ParseTiming(const std::vector<std::string>& fields, TimingModel* timing, std::string* error) {
    timing->enabled = true;
    for (const std::string& field : fields) {
        unsigned long latency = 0;
        if (field == "on") continue;
        if (field.rfind("latency:", 0) == 0 && ParseNumber(field.substr(8), 255, &latency)) {
            timing->latencyMs = static_cast<int>(latency);
            continue;
        }
        if (field.rfind("relay:", 0) == 0) {
            const std::string number = field.substr(6);
            char* end = nullptr;
            const double ms = std::strtod(number.c_str(), &end);
            if (!number.empty() && *end == '\0' && ms >= 0 && ms < 1000) {
                timing->relayMsPerRecord = ms;
                continue;
            }
        }
        *error = "unknown timing option '" + field + "'";
        return false;
    }
    return true;
}

bool ParseChild(const std::vector<std::string>& fields, ChildUnit* child, std::string* error) {
    unsigned long value = 0;
    if (!ParseNumber(fields[0], 0xFF, &value)) {
        *error = "bad child ID '" + fields[0] + "'";
        return false;
    }
    child->id = static_cast<std::uint8_t>(value);
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (fields[i] == "keepid") {
            child->keepsId = true;
        } else if (fields[i].rfind("channel:", 0) == 0 && ParseNumber(fields[i].substr(8), 0xFF, &value)) {
            child->channel = static_cast<std::uint8_t>(value);
        } else {
            *error = "unknown child option '" + fields[i] + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

bool Bus::Describe(const std::string& description, std::string* error) {
    Clear();
    logPath_.clear();
    timing_ = TimingModel{};
    bool none = false;
    auto latest = [this]() -> MasterUnit& { return devices_.empty() ? AddMaster(1) : devices_.back().unit; };

    for (const std::string& item : Split(description, ';')) {
        if (item.empty()) continue;
        if (item == "none") {
            none = true;
            continue;
        }
        const auto eq = item.find('=');
        const std::string key = Trim(item.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Trim(item.substr(eq + 1));
        bool ok = true;
        if (key == "log" && !value.empty()) {
            logPath_ = value;
        } else if (key == "timing") {
            ok = ParseTiming(Split(value, ','), &timing_, error);
        } else if (key == "master") {
            const std::vector<std::string> fields = Split(value, ',');
            unsigned long id = 0;
            ok = ParseNumber(fields[0], 0xFF, &id);
            if (!ok) *error = "bad master ID '" + fields[0] + "'";
            MasterUnit& master = AddMaster(static_cast<std::uint8_t>(id));
            for (std::size_t i = 1; ok && i < fields.size(); ++i) {
                ok = fields[i] == "noopen";
                if (ok) master.opens = false;
                if (!ok) *error = "unknown master option '" + fields[i] + "'";
            }
        } else if (key == "child") {
            ChildUnit child;
            ok = ParseChild(Split(value, ','), &child, error);
            if (ok) latest().children.push_back(child);
        } else if (key == "fault") {
            Fault fault{FaultKind::Silent};
            ok = ParseFault(value, &fault, error);
            if (ok && IsCallFault(fault.kind)) {
                callFaults_.push_back(fault);
            } else if (ok) {
                latest().faults.push_back(fault);
            }
        } else {
            *error = "unknown item '" + item + "'";
            ok = false;
        }
        if (!ok) {
            Clear();
            return false;
        }
    }
    if (none && !devices_.empty()) {
        *error = "'none' cannot stand beside masters, children or faults";
        Clear();
        return false;
    }
    if (!none && devices_.empty()) AddMaster(1).children.push_back(ChildUnit{});
    return true;
}

}  // namespace sim
