/*
 * Runs a chain of checks from the machine outward to the attached module and gathers the results
 * in one list, telling an observer of each as it is added. CheckMachine comes first and needs no
 * open master; CheckOpenMaster then asks the master itself, looks for the child at 255 and makes a
 * short health run. RunDoctor opens and closes a master of its own around that second part, while
 * RunDoctorOnHeld uses one that is already open. The order carries meaning: some failures end the
 * chain, and OutcomeOf takes the first failed entry as the outcome of the whole.
 */
#include "kt47/bus/Doctor.h"

#include <cstdio>

#include "kt47/bus/Health.h"
#include "kt47/bus/Operation.h"
#include "kt47/d2xx/Driver.h"
#include "kt47/judgement/IdQuestion.h"
#include "kt47/master/DeviceList.h"
#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"

namespace bus {

namespace {

// Two decimals, so 1.5 becomes "1.50"; snprintf cuts a text too long for the buffer and still ends
// it with a zero.
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

class Checks {
public:
    explicit Checks(DoctorObserver* observer) : observer_(observer) {}

    // Adds a check; returns its ok.
    bool Add(const char* name, bool ok, const std::string& detail, const std::string& hint = "",
             Outcome outcome = Outcome::Communication) {
        // A passed check drops its hint and gets Outcome::Done, so callers can pass the failure
        // hint and outcome unconditionally, whichever way the check went.
        Check check{name, ok, detail, ok ? "" : hint, ok ? Outcome::Done : outcome};
        all.push_back(check);
        // The observer is handed the local copy, not the element in all, whose address may change
        // when the vector grows. The reference ends with this call, so an observer that keeps the
        // check must copy it.
        if (observer_ != nullptr) observer_->OnCheck(check);
        return ok;
    }

    std::vector<Check> all;

private:
    DoctorObserver* observer_;
};

std::string DevicesFound(const DeviceInfo* devices, std::size_t count) {
    std::string text = std::to_string(count) + " device" + (count == 1 ? "" : "s");
    // The text tells the full count, but the loop also stops at kMaxListedDevices, the size of the
    // caller's array, so a larger count never reads past it. Two devices may give "2 devices:
    // A100, (no serial) (busy)".
    for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
        text += i == 0 ? ": " : ", ";
        text += devices[i].serial[0] != '\0' ? std::string(devices[i].serial) : "(no serial)";
        if (devices[i].Busy()) text += " (busy)";
    }
    return text;
}

// What answers at 255 on the channel, for the child check. *unanswered:
// the requests that got no usable reply before the module answered (the
// question asks again after one), which the health check counts too.
bool CheckChild(KT47& master, std::uint8_t channel, judgement::MasterHabits& habits, Checks& checks,
                std::size_t* unanswered) {
    using judgement::AnswerKind;
    // The question works on the caller's habits, the same object that the master's own GET_ID used
    // before and the health run uses after.
    judgement::IdQuestion question(master, habits);
    const judgement::Answer answer = question.Ask(channel, CM_MASTER_ID);
    const std::string where = "at 255 on channel " + std::to_string(channel);
    *unanswered = 0;
    switch (answer.kind) {
        case AnswerKind::Module: {
            *unanswered = question.Exchanges() > 0 ? question.Exchanges() - 1 : 0;
            // The last exchange is the one that was answered, so the ones before it are the lost
            // ones: 3 exchanges give 2, told as "2 requests before". The test for 0 above keeps
            // the unsigned subtraction from wrapping round. In the other cases *unanswered stays
            // 0.
            const std::string again =
                *unanswered == 0 ? ""
                                 : " (when asked again: " + std::to_string(*unanswered) + " request" +
                                       (*unanswered == 1 ? "" : "s") + " before got no usable reply)";
            return checks.Add("child", true, "one module answers " + where + ": ID " + std::to_string(answer.id) + again);
        }
        case AnswerKind::Nobody:
            return checks.Add("child", false, "no module answers " + where,
                              "attach one module to channel " + std::to_string(channel) +
                                  " of the master, and check its cable and power");
        case AnswerKind::Refused:
            return checks.Add("child", false, "a module answers " + where + " but refuses: " + question.Message(),
                              "reset the module (kt47 reset) or power it off and on", Outcome::Refused);
        case AnswerKind::Damaged:
            // Every module attached to the channel is addressed by 255, so a reply that came but
            // fails its checksum is told as several modules talking at once. Damage of another
            // kind falls through to the cable advice below.
            if (answer.answered && answer.reason == judgement::Reason::BadChecksum) {
                return checks.Add("child", false,
                                  "more than one module answers " + where + ": their replies collide (" +
                                      question.Message() + ")",
                                  "leave one module attached while IDs are set; kt47 scan shows what answers at which ID");
            }
            return checks.Add("child", false, "the reply " + where + " comes back damaged: " + question.Message(),
                              "check the cable and connectors between the master and the module");
        case AnswerKind::LinkFailed: break;
    }
    // LinkFailed leaves the switch to end here, as would a kind that has no case, so each path
    // adds exactly one "child" check.
    return checks.Add("child", false, "asking " + where + " failed: " + question.Message(),
                      "unplug the master and plug it in again; if it stays so, check its power");
}

// The checks before a master is opened: the backend, the devices and the
// USB side. False when nothing is left to look at after them.
bool CheckMachine(Checks& checks) {
    const char* const backendHint =
        "on Windows install FTDI's D2XX driver; on Linux check that libusb reaches the USB (kt47 runs on libftdi1)";
    // No driver at all, or the simulator's DLL in its place: said in the
    // backend's own words, before any call that would only find no device.
    const std::string driverProblem = d2xx::DriverProblem();
    if (!driverProblem.empty()) {
        checks.Add("backend", false, driverProblem, backendHint, Outcome::CannotOpen);
        return false;
    }
    DeviceInfo devices[kMaxListedDevices];
    std::size_t count = 0;
    const FT_STATUS listed = ListDevices(devices, kMaxListedDevices, &count);
    // Add hands back its ok, so one call both records the check and decides whether to go on;
    // after a refused listing, count and devices are not used.
    if (!checks.Add("backend", listed == FT_OK,
                    listed == FT_OK ? "the D2XX functions answer"
                                    : "the D2XX functions refused to list devices (status " +
                                          std::to_string(listed) + ")",
                    backendHint, Outcome::CannotOpen)) {
        return false;
    }
    // The result is kept instead of returned at once, because the USB findings below can explain
    // an empty list. Adding this check before them also matters: with no device, OutcomeOf meets
    // NoMaster first, even if a USB finding fails too.
    const bool anyDevice = checks.Add("devices", count > 0, DevicesFound(devices, count),
                                      "plug the master in with a cable that carries data, and check that the "
                                      "machine sees it (lsusb on Linux, the Device Manager on Windows)",
                                      Outcome::NoMaster);
    // A failed finding does not end the checks; whether to go on depends on the device list alone.
    for (const platform::UsbFinding& finding : platform::InspectUsb()) {
        checks.Add(finding.name.c_str(), finding.ok, finding.detail, finding.hint, Outcome::CannotOpen);
    }
    return anyDevice;
}

// "(chosen by serial), serial A100": how the open master was chosen.
std::string ChosenAs(const OpenedMaster& opened) {
    return "(chosen by " + opened.chosenBy + ")" + (opened.serial.empty() ? std::string() : ", serial " + opened.serial);
}

// The checks on the open master: its latency timer, its own GET_ID, the
// child at 255 and a short health run. The master stays open.
void CheckOpenMaster(KT47& master, const OpenedMaster& opened, const DoctorOptions& options, Checks& checks) {
    const std::string asked = std::to_string(options.choice.latencyMs);
    const std::string held = std::to_string(master.latencyMs);
    // A latency timer that was not taken slows replies but does not stop them, so the result is
    // ignored and the checks continue. With 2 ms asked and 16 ms held, the detail reads "asked for
    // 2 ms; the driver keeps 16 ms".
    checks.Add("latency", opened.latencyTaken,
               opened.latencyTaken ? "the latency timer is " + held + " ms, as asked"
                                   : "asked for " + asked + " ms; the driver keeps " + held + " ms",
               "every reply that does not fill a USB packet now waits up to " + held +
                   " ms: set the port's latency timer to " + asked +
                   " ms in the driver's settings (Windows: the Device Manager, the port's Advanced settings)");

    judgement::MasterHabits habits;
    const OperationResult own =
        PerformOn(master, nullptr, habits, [](ControlModule& asked) { return asked.GetId(); });
    // The child is reached through the master, so a master that fails here ends the checks: asking
    // further would only repeat the same failure.
    if (!checks.Add("master", own.Ok(),
                    own.Ok() ? "the master answers its own GET_ID: ID " + std::to_string(master.id)
                             : "the master does not answer its own GET_ID: " + own.message,
                    "check that the device is a KT47 master and that it is powered; unplug it and plug it in again")) {
        return;
    }

    std::size_t unanswered = 0;
    const bool child = CheckChild(master, options.channel, habits, checks, &unanswered);
    HealthTarget target;
    // Without a usable child the health run goes to the master itself, so it still measures the
    // link between this machine and the master. The target's id keeps its default of 255.
    target.onMaster = !child;
    target.channel = options.channel;
    const HealthSummary health = RunHealth(master, target, options.healthCount, habits, nullptr);
    std::string counts;
    // The index is cast to HealthKind for its name, which needs the enum's values to run from 0 to
    // kHealthKinds - 1. Kinds without errors are left out: 2 timeouts and 1 garbled reply give ";
    // 2 timeout, 1 garbled".
    for (std::size_t kind = 0; kind < kHealthKinds; ++kind) {
        if (health.errors[kind] == 0) continue;
        counts += (counts.empty() ? "; " : ", ") + std::to_string(health.errors[kind]) + " " +
                  NameOf(static_cast<HealthKind>(kind));
    }
    // A reply lost at the child check is the link's too.
    if (unanswered > 0) {
        counts += "; and " + std::to_string(unanswered) + " request" + (unanswered == 1 ? "" : "s") +
                  " of the child check got no usable reply";
    }
    // Both conditions must hold: 20 of 20 answered is still not ok when the child check lost one
    // request before its answer.
    checks.Add("health", health.answered == health.sent && unanswered == 0,
               std::to_string(health.sent) + " GET_ID to " + (child ? "the child" : "the master") + ", " +
                   std::to_string(health.answered) + " answered" + counts + "; latency min " + Ms(health.latency.min) +
                   " p50 " + Ms(health.latency.p50) + " max " + Ms(health.latency.max) + " ms",
               "the link loses or damages replies: check the cable and its connectors, keep it away from motors "
               "and mains wiring, and run kt47 health with a larger --count");
}

}  // namespace

std::vector<Check> RunDoctor(const DoctorOptions& options, DoctorObserver* observer) {
    Checks checks(observer);
    if (!CheckMachine(checks)) return checks.all;

    KT47 master;
    const OpenedMaster opened = OpenChosenMaster(master, options.choice, nullptr);
    if (opened.outcome != Outcome::Done) {
        std::string detail = opened.message;
        std::string hint = opened.hint;
        // Takes the hint and the two characters before it off the end of the message, so that the
        // advice stands in hint alone. The characters are counted, not compared, so this relies on
        // the message ending in the hint: 50 characters with a hint of 20 keep 28. The size test
        // keeps the subtraction from wrapping.
        if (!hint.empty() && detail.size() > hint.size() + 2) detail.resize(detail.size() - hint.size() - 2);
        if (hint.empty()) {
            hint = opened.outcome == Outcome::NoMaster
                       ? "choose a master that kt47 list shows (--serial, --location, --index or --master-id)"
                       : "unplug the master and plug it in again";
        }
        checks.Add("open", false, detail, hint, opened.outcome);
        return checks.all;
    }
    checks.Add("open", true, "opened the master " + ChosenAs(opened));
    CheckOpenMaster(master, opened, options, checks);
    master.Close();
    return checks.all;
}

// CheckMachine can end this run too, before the held master is asked anything. The "open" check is
// added as passed without opening anything, and Close is left to the holder.
std::vector<Check> RunDoctorOnHeld(KT47& master, const OpenedMaster& opened, const std::string& holder,
                                   const DoctorOptions& options, DoctorObserver* observer) {
    Checks checks(observer);
    if (!CheckMachine(checks)) return checks.all;
    checks.Add("open", true, holder + " holds the master open " + ChosenAs(opened));
    CheckOpenMaster(master, opened, options, checks);
    return checks.all;
}

// Later failures do not change the result, so the order in which checks are added decides it. An
// empty list gives Done.
Outcome OutcomeOf(const std::vector<Check>& checks) {
    for (const Check& check : checks) {
        if (!check.ok) return check.outcome;
    }
    return Outcome::Done;
}

}  // namespace bus
