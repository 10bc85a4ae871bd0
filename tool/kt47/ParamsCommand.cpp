// kt47 params get, kt47 params set [--duration SEC] [--opaque HEX].
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kt47/bus/IdList.h"
#include "kt47/bus/ParamsChange.h"
#include "kt47/module/ModuleParams.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// The opaque bytes are the ones in front of the duration in the record, so the duration's offset
// is also their count.
constexpr int kOpaqueBytes = ModuleParams::kDurationOffset;

// A duration as people write it: digits, optionally a point and digits,
// each part read as a whole number.
bool ParseDuration(const std::string& text, double* seconds) {
    // Without a point, find gives npos and substr then takes the whole text.
    std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Both sides of a point need digits: "2." and ".5" are refused, as is an empty text.
    if (whole.empty() || (point != std::string::npos && fraction.empty())) return false;
    // The digit limits match the largest values accepted below, twelve nines and nine nines, and
    // keep both parts well inside 64 bits.
    if (whole.size() > 12 || fraction.size() > 9) return false;
    std::uint64_t integral = 0, part = 0;
    if (!bus::ParseNumber(whole, 0, 999999999999ull, false, &integral)) return false;
    // The fraction is read as a whole number and then divided by ten to the power of its digit
    // count, so leading zeros keep their weight: "2.05" gives 2 and 5, and 5 / 100 makes it 2.05.
    // seconds is written only when both parts were read.
    if (!fraction.empty() && !bus::ParseNumber(fraction, 0, 999999999ull, false, &part)) return false;
    *seconds = static_cast<double>(integral) + static_cast<double>(part) / std::pow(10.0, fraction.size());
    return true;
}

std::string OpaqueHex(const ModuleParams& params) {
    // Two digits for each byte and one terminator. Each snprintf also writes a terminator, which
    // the next byte's digits overwrite; the last one ends the string.
    char text[2 * kOpaqueBytes + 1];
    for (int i = 0; i < kOpaqueBytes; ++i) std::snprintf(text + 2 * i, 3, "%02X", params.bytes[i]);
    return text;
}

// Shared by get and set, so both give the record under the same keys. The opaque bytes appear in
// the hex form that --opaque takes.
nlohmann::json RecordObject(const ModuleParams& params) {
    return {{"opaque", OpaqueHex(params)}, {"duration_sec", static_cast<double>(params.GetDurationSec())}};
}

std::string RecordText(const ModuleParams& params) {
    char text[96];
    std::snprintf(text, sizeof text, "opaque:   %s\nduration: %g s\n", OpaqueHex(params).c_str(),
                  static_cast<double>(params.GetDurationSec()));
    return text;
}

// Options are kept as typed, so that a usage error can quote them, and Check turns them into the
// values Run works with. Check must therefore have passed before Run is called.
class Params : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("ACTION", action_, "get, or set (changing only what is given)")->required();
        command.add_option("--duration", duration_,
                           "set: the duration in seconds (0 or more; the master's timeouts become it plus 1 s)")
            ->type_name("SEC");
        command.add_option("--opaque", opaque_, "set: the 8 opaque bytes as 16 hex digits")->type_name("HEX");
    }
    // Returns the usage error to tell, or an empty string when the line can be run.
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    // As typed.
    std::string action_;  // get | set
    std::string duration_;
    std::string opaque_;
    // As read.
    bool durationGiven_ = false;
    bool opaqueGiven_ = false;
    float durationSec_ = 0;
    std::uint8_t opaqueBytes_[kOpaqueBytes] = {};
};

std::string Params::Check(const CommonOptions& options) {
    // An empty string stands for an option that was not given.
    durationGiven_ = !duration_.empty();
    opaqueGiven_ = !opaque_.empty();
    if (action_ == "get") {
        if (durationGiven_ || opaqueGiven_) return "params get takes no --duration or --opaque";
        // --dry-run is a common option, so it is parsed for get as well and has to be turned down
        // here.
        if (options.dryRun) return "--dry-run is for params set, not params get";
        return "";
    }
    if (action_ != "set") return "params: ACTION is get or set, not '" + action_ + "'";
    if (!durationGiven_ && !opaqueGiven_) return "params set: give --duration SEC, --opaque HEX or both";
    if (durationGiven_) {
        double seconds = 0;
        if (!ParseDuration(duration_, &seconds)) {
            return NotWhatItTakes("--duration", "seconds from 0 up, written like 2 or 2.5", duration_);
        }
        // The master's timeout is (duration + 1) s in milliseconds, in 32 bits:
        // it must neither wrap nor come out 0 (no limit).
        const float asSent = static_cast<float>(seconds);
        if (!ModuleParams::MasterTimeoutOf(seconds).fits) {
            return "--duration of " + duration_ + " s is too long: the master's timeout of duration + 1 s "
                   "must stay below 4294967.296 s";
        }
        durationSec_ = asSent;
    }
    if (opaqueGiven_) {
        // The parsed bytes go straight into opaqueBytes_; a wrong length and a wrong digit are
        // told apart because the user has to mend different things.
        switch (bus::ParseHexBytes(opaque_, kOpaqueBytes, opaqueBytes_)) {
            case bus::HexBytesProblem::None: break;
            case bus::HexBytesProblem::WrongLength:
                return "--opaque takes exactly 16 hex digits (8 bytes), not " + std::to_string(opaque_.size()) +
                       " characters";
            case bus::HexBytesProblem::NotHex: return "--opaque takes hex digits only, not '" + opaque_ + "'";
        }
    }
    return "";
}

}  // namespace

std::unique_ptr<Command> MakeParams() { return std::make_unique<Params>(); }

// get is a single read. set leaves the sequence of steps to bus::ChangeParams and translates the
// step it stopped at into words and an exit code.
int Params::Run(Context& context) {
    using Step = bus::ParamsChangeResult::Step;
    // Serves the read of get and the first step of set. A refusal is an answer from the device, so
    // it is given as an output line with its own exit code; every other kind goes through
    // FailStep. The line type follows the action.
    const auto readFailed = [this, &context](const OperationResult& read) {
        if (read.answer.kind == AnswerKind::Refused) {
            context.output.Result(action_ == "get" ? LineType::Result : LineType::Change, {{"ok", false}, {"message", read.message}}, "params: " + read.message + "\n");
            return static_cast<int>(kExitRefused);
        }
        return FailStep(context, "params: reading the record", read);
    };
    if (action_ == "get") {
        ModuleParams current{};
        // The lambda fills current by reference, so it holds the device's record only once read is
        // Ok.
        const OperationResult read = Perform(context, [&current](ControlModule& m) { return m.GetParams(&current); });
        if (!read.Ok()) return readFailed(read);
        context.output.Result(LineType::Result, RecordObject(current), RecordText(current));
        return kExitDone;
    }

    // Read, changed as given, sent and read back: the library's params change.
    bus::ParamsChange change;
    // The two flags say which fields replace those of the record read. The opaque bytes are copied
    // in either case and are zeros when not given, so setOpaque is what keeps them from counting.
    change.setOpaque = opaqueGiven_;
    std::memcpy(change.opaque, opaqueBytes_, kOpaqueBytes);
    change.setDuration = durationGiven_;
    change.durationSec = durationSec_;
    change.dryRun = context.options.dryRun;
    // A null module addresses the master's own record.
    const bus::ParamsChangeResult result = bus::ChangeParams(
        context.master, context.options.onMaster ? nullptr : context.module, change, context.habits);
    switch (result.failedAt) {
        case Step::Read: return readFailed(result.step);
        case Step::Write:
            // A refused write still prints the record that was wanted, with verified false, so
            // that JSON readers find the usual keys beside the message.
            if (result.step.answer.kind == AnswerKind::Refused) {
                nlohmann::json object = RecordObject(result.wanted);
                object["verified"] = false;
                object["message"] = result.step.message;
                context.output.Result(LineType::Change, object, "params set: " + result.step.message + "\n");
                return kExitRefused;
            }
            return FailChange(context, "params set", result.step);
        // The write went through before this step, so the message must not say that the change
        // failed. The exit code is the communication one whatever kind of answer the read-back
        // gave.
        case Step::ReadBack:
            return context.output.Fail(kExitCommunication, "params set: the record was sent, but reading it back from " +
                                                               TargetName(context) + " failed, so whether it took is "
                                                               "unknown: " + result.step.message);
        case Step::None: break;
    }
    // Reached only when no step failed. wanted is a whole record, so the frame shown also carries
    // the fields the user left alone.
    if (context.options.dryRun) {
        return ReportDryRun(context, ChangeRequestFor(context, CM_CMD_SET_PARAMS, result.wanted.bytes));
    }
    // What is printed is the record read back, not the one asked for, so a difference shows in the
    // values themselves as well as in verified.
    nlohmann::json object = RecordObject(result.after);
    object["verified"] = result.verified;
    context.output.Result(LineType::Change, object,
                          RecordText(result.after) +
                              (result.verified ? context.output.Painted("verified", Output::Tone::Good)
                                               : context.output.Painted("the read-back differs", Output::Tone::Bad)) +
                              "\n");
    // A read-back that differs ends with the same exit code as a refusal, so a script can rely on
    // 0-or-not without parsing the text.
    return result.verified ? kExitDone : kExitRefused;
}

}  // namespace tool
