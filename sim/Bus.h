// The simulated bus: master units on USB, each with children behind it, and
// the D2XX semantics over them (open, timeouts, exchanges, reset, close) on a
// virtual clock. Tests set it up from C++; programs from KT47_SIM.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kt47/d2xx/d2xx.h"
#include "sim/CallLog.h"
#include "sim/MasterUnit.h"

namespace sim {

// An optional model of what the USB exchanges cost in real time. The master
// takes a while to relay each child record; then its FTDI chip sends the
// answer in USB transfers of 62 data bytes, each full one at once and the
// last, shorter one when its latency timer expires. A read returns as soon as
// the bytes it asks for have arrived (at once for bytes already there), and
// one that gets fewer returns at its timeout.
struct TimingModel {
    bool enabled = false;
    int latencyMs = -1;             // -1: the latency the host set (0 counts as the chip's minimum, 1 ms)
    double relayMsPerRecord = 0.5;  // the master's time per relayed record
};

class Bus {
public:
    // Back to an empty bus: no device, empty log, clock at 0.
    void Clear();
    MasterUnit& AddMaster(std::uint8_t id);
    MasterUnit& Master(std::size_t index) { return devices_.at(index).unit; }
    // A fault of one D2XX call on the bus, counted over all calls (FaultKind::Call*).
    void AddCallFault(const Fault& fault) { callFaults_.push_back(fault); }
    std::size_t MasterCount() const { return devices_.size(); }

    // Replaces the bus with the one a description gives (the KT47_SIM syntax).
    // On a syntax error the bus is left empty and *error says why.
    bool Describe(const std::string& description, std::string* error);

    // Off: calls are not kept in Log() (for benchmarks of the host's own cost).
    void SetLogging(bool on) { logging_ = on; }
    void SetTiming(const TimingModel& timing) { timing_ = timing; }
    const TimingModel& Timing() const { return timing_; }
    // The real time an exchange with this latency and this answer costs: when
    // its last byte has arrived, counted from the write.
    double ExchangeCostMs(unsigned char latencyMs, std::size_t answerLength, std::size_t records) const;
    // When byte `index` of such an answer has arrived, counted from the write.
    double ArrivalMs(unsigned char latencyMs, std::size_t answerLength, std::size_t records, std::size_t index) const;
    // The first kMaxLoggedCalls calls since the last Clear or ClearLog.
    static constexpr std::size_t kMaxLoggedCalls = 100000;
    const std::vector<Call>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }

    std::uint64_t NowMs() const { return nowMs_; }
    void Sleep(std::uint32_t ms);

    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags);
    FT_STATUS Open(int index, FT_HANDLE* handle);
    FT_STATUS SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs);
    FT_STATUS SetLatencyTimer(FT_HANDLE handle, unsigned char ms);
    FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written);
    FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received);
    FT_STATUS ResetPort(FT_HANDLE handle);
    FT_STATUS Close(FT_HANDLE handle);
    FT_STATUS CreateDeviceInfoList(DWORD* count);
    FT_STATUS GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId, void* serial,
                                  void* description, FT_HANDLE* handle);
    FT_STATUS OpenEx(void* arg, DWORD how, FT_HANDLE* handle);
    FT_STATUS GetLatencyTimer(FT_HANDLE handle, unsigned char* ms);
    FT_STATUS Purge(FT_HANDLE handle, DWORD mask);

    // The location the listing shows for a device.
    std::uint32_t LocationOf(std::size_t index) const;

    // What the link layer holds for a device, for tests.
    DWORD ReadTimeoutOf(std::size_t index) const { return devices_.at(index).readTimeoutMs; }
    bool IsOpen(std::size_t index) const { return devices_.at(index).open; }
    unsigned char LatencyOf(std::size_t index) const { return devices_.at(index).latencyMs; }

private:
    struct Device {
        MasterUnit unit;
        bool open = false;
        DWORD readTimeoutMs = 0;  // 0: the driver's default, no timeout
        unsigned char latencyMs = 16;
        std::deque<std::uint8_t> pending;  // answer bytes not yet read
        std::deque<double> arrivalsMs;     // when each of them arrives (the timing model's clock)
        std::uint32_t writes = 0, timeoutCalls = 0, resetCalls = 0;
    };

    Device* DeviceOf(FT_HANDLE handle, int* index);
    // Drops the answer bytes a device holds for the host.
    static void DropPending(Device& device);
    // The devices plugged in by now, and the device index of the listed-th of them (-1: none).
    std::size_t PresentCount() const;
    int PresentDevice(std::size_t listed) const;
    // Opens the device at index into *handle, or says why not.
    FT_STATUS OpenIndex(std::size_t index, FT_HANDLE* handle);
    // Counts a D2XX call and returns the call fault in force for it, if any.
    const Fault* NextCallFault();
    // Ends the process at once (the kill fault).
    [[noreturn]] static void Die();
    // The error status of a fault of this kind in force for the count-th call, or FT_OK.
    static FT_STATUS InjectedError(const Device& device, FaultKind kind, std::uint32_t count);
    FT_STATUS Record(Call call);

    std::deque<Device> devices_;
    std::vector<Fault> callFaults_;
    std::size_t listed_ = 0;  // devices in the snapshot FT_CreateDeviceInfoList took
    std::uint32_t calls_ = 0;
    std::vector<Call> log_;
    std::string logPath_;
    bool logging_ = true;
    TimingModel timing_;
    std::uint64_t nowMs_ = 0;
};

// The process-wide bus behind the D2XX functions of the simulator. Its first
// use sets it up from KT47_SIM, or, when that is unset, as one master with one
// child at ID 12. A KT47_SIM that is not a description (an unknown item, a bad
// value) is a usage error of the program: "KT47_SIM: WHY" on standard error
// and exit code kBadDescriptionExit, before any device is listed.
Bus& TheBus();
constexpr int kBadDescriptionExit = 2;

// The items a description is made of ("master", "child", ...), in the order
// the syntax lists them.
const std::vector<std::string>& DescriptionItems();

// What is wrong with KT47_SIM ("" when it is unset or a good description),
// for a program that tells it its own way before the bus is first used.
std::string EnvironmentDescriptionProblem();

}  // namespace sim
