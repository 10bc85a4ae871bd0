// The KT47_SIM syntax: items separated by ';'.
//   master=ID[,noopen][,busy][,heldby:TEXT][,keeplatency][,serial:SN][,description:TEXT][,location:N][,appear:MS]
//            [,missing:empty|missing:silent]
//                                        a master unit; the items after it are its own
//   child=ID[,channel:C][,keepid][,reports:ID][,refuse][,broadcast][,from:MS][,until:MS]
//                                        a child behind the latest master
//   fault=KIND[:VALUE][@N]               a fault of the latest master (see kKinds);
//                                        call-* faults count D2XX calls on the whole bus
//   log=PATH                             append every D2XX call to PATH
//   timing=on[,latency:MS][,relay:MS]    exchanges take real time (see TimingModel)
//   none                                 no master at all
// A child or fault before any master belongs to a master with ID 1. A
// description without master, child, fault or none (say, only a log) is the
// default bus: one master with one child at ID 12. Numbers are decimal (012 is
// 12) or 0x hex; relay times are decimal fractions of a millisecond.
#include <cstdint>
#include <locale>
#include <sstream>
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

// A decimal number (leading zeros stay decimal: 012 is 12) or 0x/0X and hex
// digits, no larger than max. No sign, no space, nothing after the digits.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
    std::size_t at = 0;
    unsigned base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at == text.size()) return false;
    std::uint64_t parsed = 0;  // stays at most max (32 bits) before each step: no overflow
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        parsed = parsed * base + digit;
        if (parsed > max) return false;
    }
    *value = static_cast<unsigned long>(parsed);
    return true;
}

// Milliseconds as a plain decimal fraction (2, 0.5, 0.25), below limit. No
// sign, exponent, hex, inf or nan.
bool ParseMilliseconds(const std::string& text, double limit, double* value) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto allDigits = [](const std::string& part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!allDigits(whole) || (point != std::string::npos && !allDigits(fraction))) return false;
    std::istringstream in(text);
    in.imbue(std::locale::classic());  // a decimal point whatever the program's locale
    double parsed = 0;
    if (!(in >> parsed) || in.peek() != std::char_traits<char>::eof() || !(parsed < limit)) return false;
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
    {"echo", FaultKind::Echo, false, 0},
    {"call-error", FaultKind::CallError, false, 0},
    {"call-short", FaultKind::CallShort, false, 0},
    {"call-zero", FaultKind::CallZero, false, 0},
    {"call-corrupt", FaultKind::CallCorrupt, false, 0xFFFF},
    {"kill", FaultKind::CallKill, false, 0},
};

bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    std::string body = text;
    fault->nth = 0;
    const auto at = body.find('@');
    if (at != std::string::npos) {
        unsigned long nth = 0;
        if (!ParseNumber(body.substr(at + 1), 0xFFFFFFFFul, &nth) || nth == 0) {
            *error = "bad exchange number in fault '" + text + "'";
            return false;
        }
        fault->nth = static_cast<std::uint32_t>(nth);
        body = body.substr(0, at);
    }
    const auto colon = body.find(':');
    const std::string name = body.substr(0, colon);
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
        if (kind.maxValue == 0 || !ParseNumber(body.substr(colon + 1), kind.maxValue, &value)) {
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
        if (field == "on") continue;
        if (field.rfind("latency:", 0) == 0) {
            unsigned long latency = 0;
            if (!ParseNumber(field.substr(8), 255, &latency)) {
                *error = "bad latency in timing option '" + field + "' (whole ms, 0 to 255)";
                return false;
            }
            timing->latencyMs = static_cast<int>(latency);
            continue;
        }
        if (field.rfind("relay:", 0) == 0) {
            if (!ParseMilliseconds(field.substr(6), 1000, &timing->relayMsPerRecord)) {
                *error = "bad relay time in timing option '" + field + "' (ms below 1000, as in relay:0.5)";
                return false;
            }
            continue;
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
        } else if (fields[i].rfind("reports:", 0) == 0) {
            // Its GET_ID reports this ID, whatever ID it answers to (a damaged ID store).
            if (!ParseNumber(fields[i].substr(8), 0xFF, &value)) {
                *error = "bad ID in child option '" + fields[i] + "'";
                return false;
            }
            child->keepsId = true;
            child->reportedId = static_cast<int>(value);
        } else if (fields[i] == "refuse") {
            child->refuses = true;
        } else if (fields[i] == "broadcast") {
            child->broadcast = true;
        } else if (fields[i].rfind("from:", 0) == 0 || fields[i].rfind("until:", 0) == 0) {
            const bool from = fields[i][0] == 'f';
            if (!ParseNumber(fields[i].substr(from ? 5 : 6), 0xFFFFFFFFul, &value)) {
                *error = "bad time in child option '" + fields[i] + "' (milliseconds of the bus's clock)";
                return false;
            }
            (from ? child->fromMs : child->untilMs) = value;
        } else if (fields[i].rfind("channel:", 0) == 0) {
            if (!ParseNumber(fields[i].substr(8), 0xFF, &value)) {
                *error = "bad channel in child option '" + fields[i] + "'";
                return false;
            }
            child->channel = static_cast<std::uint8_t>(value);
        } else {
            *error = "unknown child option '" + fields[i] + "'";
            return false;
        }
    }
    return true;
}

// noopen, busy, heldby:TEXT, keeplatency, serial:TEXT, description:TEXT, location:N.
bool ParseMasterOption(const std::string& field, MasterUnit* master, std::string* error) {
    unsigned long location = 0;
    if (field == "noopen") {
        master->opens = false;
    } else if (field == "busy") {
        master->busy = true;
    } else if (field == "keeplatency") {
        master->keepsLatency = true;
    } else if (field == "missing:empty") {
        master->silentWhenChildMissing = false;
    } else if (field == "missing:silent") {
        master->silentWhenChildMissing = true;
    } else if (field.rfind("appear:", 0) == 0) {
        unsigned long at = 0;
        if (!ParseNumber(field.substr(7), 0xFFFFFFFFul, &at)) {
            *error = "bad time in master option '" + field + "' (milliseconds of the bus's clock)";
            return false;
        }
        master->appearsAtMs = at;
    } else if (field.rfind("heldby:", 0) == 0) {
        if (field.size() == 7) {
            *error = "empty holder in master option '" + field + "' (heldby:TEXT, say heldby:4242 (minicom))";
            return false;
        }
        master->busy = true;
        master->heldBy = field.substr(7);
    } else if (field.rfind("serial:", 0) == 0) {
        master->serial = field.substr(7);
    } else if (field.rfind("description:", 0) == 0) {
        master->description = field.substr(12);
    } else if (field.rfind("location:", 0) == 0) {
        if (!ParseNumber(field.substr(9), 0xFFFFFFFFul, &location) || location == 0) {
            *error = "bad location in master option '" + field + "' (1 to 0xFFFFFFFF)";
            return false;
        }
        master->location = static_cast<std::uint32_t>(location);
    } else {
        *error = "unknown master option '" + field + "'";
        return false;
    }
    return true;
}

// The items of a description, by the key before '='.
enum class Item { Master, Child, Fault, Log, Timing, None };
struct ItemName {
    const char* name;
    Item item;
};
const ItemName kItems[] = {
    {"master", Item::Master}, {"child", Item::Child},   {"fault", Item::Fault},
    {"log", Item::Log},       {"timing", Item::Timing}, {"none", Item::None},
};

}  // namespace

const std::vector<std::string>& DescriptionItems() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const ItemName& item : kItems) all.push_back(item.name);
        return all;
    }();
    return names;
}

bool Bus::Describe(const std::string& description, std::string* error) {
    Clear();
    logPath_.clear();
    timing_ = TimingModel{};
    bool none = false;
    auto latest = [this]() -> MasterUnit& { return devices_.empty() ? AddMaster(1) : devices_.back().unit; };

    for (const std::string& item : Split(description, ';')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string key = Trim(item.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Trim(item.substr(eq + 1));
        const ItemName* named = nullptr;
        for (const ItemName& row : kItems) {
            if (key == row.name && (row.item == Item::None) == (eq == std::string::npos)) named = &row;
        }
        bool ok = true;
        switch (named == nullptr ? Item::None : named->item) {
            case Item::None:
                if (named == nullptr) {
                    *error = "unknown item '" + item + "'";
                    ok = false;
                }
                none = true;
                break;
            case Item::Log:
                if (value.empty()) {
                    *error = "unknown item '" + item + "'";  // a log needs its path
                    ok = false;
                }
                logPath_ = value;
                break;
            case Item::Timing: ok = ParseTiming(Split(value, ','), &timing_, error); break;
            case Item::Master: {
                const std::vector<std::string> fields = Split(value, ',');
                unsigned long id = 0;
                ok = ParseNumber(fields[0], 0xFF, &id);
                if (!ok) *error = "bad master ID '" + fields[0] + "'";
                MasterUnit& master = AddMaster(static_cast<std::uint8_t>(id));
                for (std::size_t i = 1; ok && i < fields.size(); ++i) {
                    ok = ParseMasterOption(fields[i], &master, error);
                }
                break;
            }
            case Item::Child: {
                ChildUnit child;
                ok = ParseChild(Split(value, ','), &child, error);
                if (ok) latest().children.push_back(child);
                break;
            }
            case Item::Fault: {
                Fault fault{FaultKind::Silent};
                ok = ParseFault(value, &fault, error);
                if (ok && IsCallFault(fault.kind)) {
                    callFaults_.push_back(fault);
                } else if (ok) {
                    latest().faults.push_back(fault);
                }
                break;
            }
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
