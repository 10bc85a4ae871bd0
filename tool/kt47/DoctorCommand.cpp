// kt47 doctor: why nothing works, checked in order (bus/Doctor.h), each a
// line with ok or not ok and what to do.
#include <CLI/CLI.hpp>

#include "kt47/bus/Doctor.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

class Printer : public bus::DoctorObserver {
public:
    explicit Printer(const Output& output) : output_(output) {}
    void OnCheck(const bus::Check& check) override {
        std::string text = std::string(check.ok ? "ok      " : "not ok  ") + check.name + ": " + Printable(check.detail) + "\n";
        if (!check.ok) text += "        what to do: " + check.hint + "\n";
        output_.OrderedResult(nlohmann::ordered_json{{"type", "check"}, {"name", check.name}, {"ok", check.ok}, {"detail", check.detail}, {"hint", check.hint}},
                       text);
    }

private:
    const Output& output_;
};

class Doctor : public Command {
public:
    std::string Check(const CommonOptions& options) override {
        if (options.onMaster || options.idGiven) return "doctor asks the master and the module at 255 itself: it takes no --id or --master";
        return "";
    }
    int Run(Context& context) override {
        bus::DoctorOptions options;
        options.choice = context.options.choice;
        options.channel = context.options.channel;
        Printer printer(context.output);
        // Run by a caller that holds the master open (the web console), it
        // checks that master as it is held.
        const std::string& holder = context.hooks.masterHeldBy;
        return ExitCodeOf(bus::OutcomeOf(
            holder.empty() ? bus::RunDoctor(options, &printer)
                           : bus::RunDoctorOnHeld(context.master, context.opened, holder, options, &printer)));
    }
};

}  // namespace

std::unique_ptr<Command> MakeDoctor() { return std::make_unique<Doctor>(); }

}  // namespace tool
