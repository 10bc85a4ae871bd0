#include "sim/Bus.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "kt47/module/Protocol.h"

namespace sim {

double Bus::ArrivalMs(unsigned char latencyMs, std::size_t answerLength, std::size_t records, std::size_t index) const {
    constexpr std::size_t kPacketData = 62;
    const int latency = timing_.latencyMs >= 0 ? timing_.latencyMs : std::max<int>(latencyMs, 1);
    // Bytes past the last full transfer travel in the short one, held for the latency.
    const bool held = index >= answerLength - answerLength % kPacketData;
    return (held ? latency : 0.0) + timing_.relayMsPerRecord * static_cast<double>(records);
}

double Bus::ExchangeCostMs(unsigned char latencyMs, std::size_t answerLength, std::size_t records) const {
    return answerLength == 0 ? 0.0 : ArrivalMs(latencyMs, answerLength, records, answerLength - 1);
}

namespace {

// The timing model's clock: real milliseconds from an arbitrary start.
double RealNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Bus::DropPending(Device& device) {
    device.pending.clear();
    device.arrivalsMs.clear();
}

void Bus::Clear() {
    devices_.clear();
    timing_ = TimingModel{};
    logging_ = true;
    callFaults_.clear();
    calls_ = 0;
    log_.clear();
    nowMs_ = 0;
}

const Fault* Bus::NextCallFault() {
    ++calls_;
    for (const Fault& fault : callFaults_) {
        if (fault.kind == FaultKind::CallKill && fault.AppliesTo(calls_)) Die();
    }
    for (const Fault& fault : callFaults_) {
        if (fault.AppliesTo(calls_)) return &fault;
    }
    return nullptr;
}

void Bus::Die() {
    // As a crash or kill -9 would: no destructor, no flush of our own. What the
    // log file holds is what the earlier calls wrote.
#ifdef SIGKILL
    std::raise(SIGKILL);
#endif
    std::_Exit(137);
}

namespace {

bool Is(const Fault* fault, FaultKind kind) { return fault != nullptr && fault->kind == kind; }

// How many of count bytes a write or read moves under a call fault.
std::size_t MovedUnder(const Fault* fault, std::size_t count) {
    if (Is(fault, FaultKind::CallZero)) return 0;
    if (Is(fault, FaultKind::CallShort)) return count / 2;
    return count;
}

// Waits until the timing model's clock shows atMs: a sleep for all but the
// last fraction of a millisecond, which the system's timer slack would
// overshoot, then a spin.
void WaitUntil(double atMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(atMs)));
    const Clock::duration spin = std::chrono::microseconds(1500);
    if (deadline - Clock::now() > spin) std::this_thread::sleep_until(deadline - spin);
    while (Clock::now() < deadline) {
    }
}

// The status a call is refused with before it does anything: an injected
// error, a handle of no open device, or a bad argument; FT_OK for none.
FT_STATUS Refusal(const Fault* fault, const void* device, bool argumentsValid) {
    if (Is(fault, FaultKind::CallError)) return FT_IO_ERROR;
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (!argumentsValid) return FT_INVALID_PARAMETER;
    return FT_OK;
}

void CorruptUnder(const Fault* fault, std::uint8_t* bytes, std::size_t count) {
    if (Is(fault, FaultKind::CallCorrupt) && fault->value < count) bytes[fault->value] ^= 0xFF;
}

}  // namespace

MasterUnit& Bus::AddMaster(std::uint8_t id) {
    devices_.emplace_back();
    devices_.back().unit.id = id;
    return devices_.back().unit;
}

void Bus::Sleep(std::uint32_t ms) {
    nowMs_ += ms;
    Call call{"Sleep", -1, {ms}, FT_OK, 0, {}};
    Record(call);
}

FT_STATUS Bus::Record(Call call) {
    if (!logPath_.empty()) {
        if (std::FILE* file = std::fopen(logPath_.c_str(), "a")) {
            std::fprintf(file, "%s\n", call.ToLine().c_str());
            std::fclose(file);
        }
    }
    const FT_STATUS status = call.status;
    // Bounded, so that a program that waits for ever on the virtual clock (for
    // a module that never comes) does not grow without end.
    if (logging_ && log_.size() < kMaxLoggedCalls) log_.push_back(std::move(call));
    return status;
}

Bus::Device* Bus::DeviceOf(FT_HANDLE handle, int* index) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    *index = -1;
    if (value == 0 || value > devices_.size()) return nullptr;
    Device& device = devices_[value - 1];
    if (!device.open) return nullptr;
    *index = static_cast<int>(value - 1);
    return &device;
}

FT_STATUS Bus::InjectedError(const Device& device, FaultKind kind, std::uint32_t count) {
    for (const Fault& fault : device.unit.faults) {
        if (fault.kind == kind && fault.AppliesTo(count)) return fault.value != FT_OK ? fault.value : FT_IO_ERROR;
    }
    return FT_OK;
}

FT_STATUS Bus::ListDevices(void* arg1, void* arg2, DWORD flags) {
    Call call{"FT_ListDevices", -1, {flags}, FT_OK, 0, {}};
    (void)arg2;
    const Fault* fault = NextCallFault();
    if (Is(fault, FaultKind::CallError)) {
        call.status = FT_IO_ERROR;
        return Record(call);
    }
    if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) {
        call.status = FT_INVALID_PARAMETER;
        return Record(call);
    }
    DWORD count = static_cast<DWORD>(PresentCount());
    if (Is(fault, FaultKind::CallZero)) count = 0;
    if (Is(fault, FaultKind::CallCorrupt)) ++count;
    std::memcpy(arg1, &count, sizeof count);
    call.count = count;
    return Record(call);
}

std::size_t Bus::PresentCount() const {
    std::size_t count = 0;
    for (const Device& device : devices_) count += device.unit.appearsAtMs <= nowMs_ ? 1 : 0;
    return count;
}

int Bus::PresentDevice(std::size_t listed) const {
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        if (devices_[index].unit.appearsAtMs > nowMs_) continue;
        if (listed-- == 0) return static_cast<int>(index);
    }
    return -1;
}

FT_STATUS Bus::OpenIndex(std::size_t index, FT_HANDLE* handle) {
    Device& device = devices_[index];
    if (!device.unit.opens || device.unit.busy || device.open) return FT_DEVICE_NOT_OPENED;
    device.open = true;
    device.readTimeoutMs = 0;
    device.latencyMs = 16;  // the chip's default after it was opened
    DropPending(device);
    *handle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(index) + 1);
    return FT_OK;
}

FT_STATUS Bus::Open(int index, FT_HANDLE* handle) {
    Call call{"FT_Open", -1, {static_cast<std::uint32_t>(index)}, FT_OK, 0, {}};
    if (Is(NextCallFault(), FaultKind::CallError)) {
        call.status = FT_IO_ERROR;
    } else if (handle == nullptr) {
        call.status = FT_INVALID_PARAMETER;
    } else if (index < 0 || PresentDevice(static_cast<std::size_t>(index)) < 0) {
        call.status = FT_DEVICE_NOT_FOUND;
    } else {
        call.device = PresentDevice(static_cast<std::size_t>(index));
        call.status = OpenIndex(static_cast<std::size_t>(call.device), handle);
    }
    return Record(call);
}

std::uint32_t Bus::LocationOf(std::size_t index) const {
    const MasterUnit& unit = devices_.at(index).unit;
    return unit.location != 0 ? unit.location : static_cast<std::uint32_t>(0x10 + index);
}

FT_STATUS Bus::CreateDeviceInfoList(DWORD* count) {
    Call call{"FT_CreateDeviceInfoList", -1, {}, FT_OK, 0, {}};
    const Fault* fault = NextCallFault();
    if (Is(fault, FaultKind::CallError)) {
        call.status = FT_IO_ERROR;
        return Record(call);
    }
    if (count == nullptr) {
        call.status = FT_INVALID_PARAMETER;
        return Record(call);
    }
    listed_ = PresentCount();
    if (Is(fault, FaultKind::CallZero)) listed_ = 0;
    if (Is(fault, FaultKind::CallCorrupt)) ++listed_;  // a phantom whose details cannot be read
    *count = static_cast<DWORD>(listed_);
    call.count = *count;
    return Record(call);
}

FT_STATUS Bus::GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId, void* serial,
                                   void* description, FT_HANDLE* handle) {
    Call call{"FT_GetDeviceInfoDetail", -1, {index}, FT_OK, 0, {}};
    const Fault* fault = NextCallFault();
    if (Is(fault, FaultKind::CallError)) {
        call.status = FT_IO_ERROR;
        return Record(call);
    }
    const int present = index < listed_ ? PresentDevice(index) : -1;
    if (present < 0) {
        call.status = FT_DEVICE_NOT_FOUND;
        return Record(call);
    }
    const Device& device = devices_[static_cast<std::size_t>(present)];
    call.device = present;
    if (flags != nullptr) *flags = device.open || device.unit.busy ? FT_FLAGS_OPENED : 0;
    if (type != nullptr) *type = 5;  // FT232R
    if (id != nullptr) *id = 0x04036001;
    if (locationId != nullptr) *locationId = LocationOf(static_cast<std::size_t>(present));
    auto copy = [](void* to, const std::string& text, std::size_t size) {
        if (to == nullptr) return;
        const std::size_t n = std::min(text.size(), size - 1);
        std::memcpy(to, text.data(), n);
        static_cast<char*>(to)[n] = '\0';
    };
    copy(serial, device.unit.serial, FT_SERIAL_NUMBER_SIZE);
    copy(description, device.unit.description, FT_DESCRIPTION_SIZE);
    if (handle != nullptr) {
        *handle = device.open ? reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(present) + 1) : nullptr;
    }
    return Record(call);
}

FT_STATUS Bus::OpenEx(void* arg, DWORD how, FT_HANDLE* handle) {
    Call call{"FT_OpenEx", -1, {how}, FT_OK, 0, {}};
    if (Is(NextCallFault(), FaultKind::CallError)) {
        call.status = FT_IO_ERROR;
        return Record(call);
    }
    if (handle == nullptr || (how != FT_OPEN_BY_LOCATION && arg == nullptr)) {
        call.status = FT_INVALID_PARAMETER;
        return Record(call);
    }
    call.status = FT_DEVICE_NOT_FOUND;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        const MasterUnit& unit = devices_[index].unit;
        if (unit.appearsAtMs > nowMs_) continue;
        bool matches = false;
        if (how == FT_OPEN_BY_SERIAL_NUMBER) {
            matches = unit.serial == static_cast<const char*>(arg);
        } else if (how == FT_OPEN_BY_DESCRIPTION) {
            matches = unit.description == static_cast<const char*>(arg);
        } else if (how == FT_OPEN_BY_LOCATION) {
            matches = LocationOf(index) == static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
        } else {
            call.status = FT_INVALID_PARAMETER;
            break;
        }
        if (!matches) continue;
        call.device = static_cast<int>(index);
        call.status = OpenIndex(index, handle);
        break;
    }
    return Record(call);
}

FT_STATUS Bus::GetLatencyTimer(FT_HANDLE handle, unsigned char* ms) {
    Call call{"FT_GetLatencyTimer", -1, {}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, ms != nullptr);
    if (call.status == FT_OK) {
        *ms = device->latencyMs;
        call.count = *ms;
    }
    return Record(call);
}

FT_STATUS Bus::Purge(FT_HANDLE handle, DWORD mask) {
    Call call{"FT_Purge", -1, {mask}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) == 0);
    if (call.status == FT_OK && (mask & FT_PURGE_RX) != 0) {
        // What has arrived is dropped; what is still on its way comes after.
        const double nowMs = timing_.enabled ? RealNowMs() : 0.0;
        std::size_t arrived = 0;
        while (arrived < device->arrivalsMs.size() && device->arrivalsMs[arrived] <= nowMs) ++arrived;
        call.count = static_cast<std::uint32_t>(arrived);  // bytes dropped
        device->pending.erase(device->pending.begin(), device->pending.begin() + static_cast<std::ptrdiff_t>(arrived));
        device->arrivalsMs.erase(device->arrivalsMs.begin(),
                                 device->arrivalsMs.begin() + static_cast<std::ptrdiff_t>(arrived));
    }
    return Record(call);
}

FT_STATUS Bus::SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs) {
    Call call{"FT_SetTimeouts", -1, {readMs, writeMs}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, true);
    if (call.status != FT_OK) return Record(call);
    call.status = InjectedError(*device, FaultKind::TimeoutsError, ++device->timeoutCalls);
    if (call.status == FT_OK) {
        device->readTimeoutMs = readMs;  // writes never block in the simulation
    }
    return Record(call);
}

FT_STATUS Bus::SetLatencyTimer(FT_HANDLE handle, unsigned char ms) {
    Call call{"FT_SetLatencyTimer", -1, {ms}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, true);
    if (call.status == FT_OK && !device->unit.keepsLatency) device->latencyMs = ms;
    return Record(call);
}

FT_STATUS Bus::Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
    Call call{"FT_Write", -1, {count}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    if (written != nullptr) *written = 0;
    const Fault* fault = NextCallFault();
    call.status = Refusal(fault, device, written != nullptr && (buffer != nullptr || count == 0));
    if (call.status != FT_OK) return Record(call);
    const std::uint32_t exchange = ++device->writes;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    call.bytes.assign(bytes, bytes + count);
    call.status = InjectedError(*device, FaultKind::WriteError, exchange);
    if (call.status != FT_OK) return Record(call);
    // The log keeps the bytes the host gave; the master gets what the line carried.
    std::vector<std::uint8_t> carried(bytes, bytes + MovedUnder(fault, count));
    CorruptUnder(fault, carried.data(), carried.size());
    *written = static_cast<DWORD>(carried.size());
    call.count = *written;
    if (carried.empty()) return Record(call);

    device->unit.nowMs = nowMs_;
    const std::vector<std::uint8_t> answer = device->unit.Exchange(carried.data(), carried.size(), exchange);
    device->pending.insert(device->pending.end(), answer.begin(), answer.end());
    const std::size_t records = carried[0] == CM_CMD_RELAY && carried.size() > 1 ? carried[1] : 0;
    const double writtenAtMs = timing_.enabled ? RealNowMs() : 0.0;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        device->arrivalsMs.push_back(
            timing_.enabled ? writtenAtMs + ArrivalMs(device->latencyMs, answer.size(), records, i) : 0.0);
    }
    return Record(call);
}

FT_STATUS Bus::Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    Call call{"FT_Read", -1, {count}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    if (received != nullptr) *received = 0;
    const Fault* fault = NextCallFault();
    call.status = Refusal(fault, device, received != nullptr && (buffer != nullptr || count == 0));
    if (call.status != FT_OK) return Record(call);
    // Counted by exchange: a reply may be read in several calls.
    call.status = InjectedError(*device, FaultKind::ReadError, device->writes);
    if (call.status != FT_OK) return Record(call);
    // The driver returns when every byte asked for has come, or when the
    // read timeout has passed: a read that gets fewer waits it out, and takes
    // what has come by then.
    // A read cut short by a fault ends, like any short read, at its timeout.
    std::size_t available = std::min<std::size_t>(device->pending.size(), count);
    if (timing_.enabled && count > 0) {
        // Without a read timeout the driver waits for as long as it takes.
        const double deadlineMs = device->readTimeoutMs == 0 ? std::numeric_limits<double>::infinity()
                                                             : RealNowMs() + static_cast<double>(device->readTimeoutMs);
        if (MovedUnder(fault, available) == count && device->arrivalsMs[count - 1] <= deadlineMs) {
            WaitUntil(device->arrivalsMs[count - 1]);
        } else {
            WaitUntil(deadlineMs);
            while (available > 0 && device->arrivalsMs[available - 1] > deadlineMs) --available;
        }
    }
    const std::size_t deliver = MovedUnder(fault, available);
    if (deliver < count) {
        if (device->readTimeoutMs == 0) {
            // Without a read timeout the driver would wait for ever.
            std::fprintf(stderr, "simulated bus: FT_Read of %u bytes would block for ever (no read timeout set)\n",
                         static_cast<unsigned>(count));
            call.status = FT_IO_ERROR;
            return Record(call);
        }
        nowMs_ += device->readTimeoutMs;
    }
    const std::size_t n = deliver;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::copy_n(device->pending.begin(), n, out);
    device->pending.erase(device->pending.begin(), device->pending.begin() + static_cast<std::ptrdiff_t>(n));
    device->arrivalsMs.erase(device->arrivalsMs.begin(), device->arrivalsMs.begin() + static_cast<std::ptrdiff_t>(n));
    CorruptUnder(fault, out, n);
    call.bytes.assign(out, out + n);
    call.count = static_cast<std::uint32_t>(n);
    *received = static_cast<DWORD>(n);
    return Record(call);
}

FT_STATUS Bus::ResetPort(FT_HANDLE handle) {
    Call call{"FT_ResetPort", -1, {}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, true);
    if (call.status != FT_OK) return Record(call);
    call.status = InjectedError(*device, FaultKind::ResetError, ++device->resetCalls);
    if (call.status == FT_OK) DropPending(*device);
    return Record(call);
}

FT_STATUS Bus::Close(FT_HANDLE handle) {
    Call call{"FT_Close", -1, {}, FT_OK, 0, {}};
    Device* device = DeviceOf(handle, &call.device);
    call.status = Refusal(NextCallFault(), device, true);
    if (call.status == FT_OK) {
        device->open = false;
        DropPending(*device);
    }
    return Record(call);
}

std::string EnvironmentDescriptionProblem() {
    const char* description = std::getenv("KT47_SIM");
    if (description == nullptr) return "";
    Bus scratch;
    std::string error;
    return scratch.Describe(description, &error) ? "" : error;
}

Bus& TheBus() {
    // Never destroyed: a thread still on the bus when the process exits
    // (a daemon thread of a Python program, say) must not find it gone.
    static Bus& bus = *new Bus;
    static const bool described = [] {
        const char* description = std::getenv("KT47_SIM");
        std::string error;
        const bool ok = bus.Describe(description != nullptr ? description : "", &error);
        if (!ok) {
            // A bus other than the one described would be a test of something else.
            std::fprintf(stderr, "KT47_SIM: %s\n", error.c_str());
            std::fflush(nullptr);
            std::exit(kBadDescriptionExit);
        }
        return ok;
    }();
    (void)described;
    return bus;
}

}  // namespace sim
