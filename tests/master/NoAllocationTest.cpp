// After construction, no operation of ControlModule or KT47 may allocate: this
// binary counts every operator new and malloc, and runs each operation on the
// simulated bus with the count on. The simulator's own bookkeeping (its call
// log) is left out: the D2XX functions here forward to it with counting paused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "kt47/d2xx/d2xx.h"
#include "kt47/master/DeviceList.h"
#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"
#include "sim/Bus.h"

extern "C" {
// The C library's own entry points behind the replaced functions. The replacements below must end
// here: a malloc that called malloc would recurse into itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// On only between the two assignments in AllocationsOf, so what the tests and the framework
// allocate around an operation isn't counted.
bool counting = false;
// A depth and not a flag: when one Pause ends inside another, the count stays off until the outer
// one ends too.
int paused = 0;
int allocations = 0;

// Runs inside malloc and operator new, so it must not allocate: that would call back into the
// function that is calling it.
void Note() {
    if (counting && paused == 0) ++allocations;
}

// Leaves the simulator's allocations out of the count.
struct Pause {
    Pause() { ++paused; }
    ~Pause() { --paused; }
};

}  // namespace

extern "C" {
// Defined in the program itself, this malloc also takes the calls that library code makes, so an
// allocation hidden inside a library function shows in the count.
void* malloc(std::size_t size) {
    Note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Note();
    return __libc_calloc(count, size);
}
// A request counts as one even where the block could be resized in place, so the result doesn't
// depend on the state of the heap.
void* realloc(void* pointer, std::size_t size) {
    Note();
    return __libc_realloc(pointer, size);
}
// Replaced along with malloc so that a block goes back to the heap it came from. Releasing memory
// isn't counted.
void free(void* pointer) { __libc_free(pointer); }
}

// A request for zero bytes is raised to one: operator new must return a non-null pointer, and
// malloc may answer null for zero, which would be thrown as bad_alloc here. The memory comes from
// __libc_malloc and not from malloc, or one new would count twice and the first check of the
// counter would see 2.
void* operator new(std::size_t size) {
    Note();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Adds no Note of its own: the call it forwards to already counts the array once.
void* operator new[](std::size_t size) { return operator new(size); }
// Reports failure by returning null, since an exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { __libc_free(pointer); }

extern "C" {
// Here and in the wrappers below, pause is destroyed after the simulator has returned, so just the
// simulator's work is hidden. What the caller allocates before or after a driver call still
// counts.
FT_STATUS FT_API FT_ListDevices(void* a, void* b, DWORD flags) {
    Pause pause;
    return sim::TheBus().ListDevices(a, b, flags);
}
FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle) {
    Pause pause;
    return sim::TheBus().Open(index, handle);
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE h, DWORD r, DWORD w) {
    Pause pause;
    return sim::TheBus().SetTimeouts(h, r, w);
}
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE h, unsigned char ms) {
    Pause pause;
    return sim::TheBus().SetLatencyTimer(h, ms);
}
FT_STATUS FT_API FT_Write(FT_HANDLE h, void* buffer, DWORD count, DWORD* written) {
    Pause pause;
    return sim::TheBus().Write(h, buffer, count, written);
}
FT_STATUS FT_API FT_Read(FT_HANDLE h, void* buffer, DWORD count, DWORD* received) {
    Pause pause;
    return sim::TheBus().Read(h, buffer, count, received);
}
FT_STATUS FT_API FT_ResetPort(FT_HANDLE h) {
    Pause pause;
    return sim::TheBus().ResetPort(h);
}
FT_STATUS FT_API FT_Close(FT_HANDLE h) {
    Pause pause;
    return sim::TheBus().Close(h);
}
FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) {
    Pause pause;
    return sim::TheBus().CreateDeviceInfoList(count);
}
FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                        void* serial, void* description, FT_HANDLE* handle) {
    Pause pause;
    return sim::TheBus().GetDeviceInfoDetail(index, flags, type, id, location, serial, description, handle);
}
FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle) {
    Pause pause;
    return sim::TheBus().OpenEx(arg, how, handle);
}
FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE h, unsigned char* ms) {
    Pause pause;
    return sim::TheBus().GetLatencyTimer(h, ms);
}
FT_STATUS FT_API FT_Purge(FT_HANDLE h, DWORD mask) {
    Pause pause;
    return sim::TheBus().Purge(h, mask);
}
}

namespace platform {
// A wait goes to the simulated bus under the same pause, so what the simulator allocates for it
// isn't charged to the operation that waits.
void SleepMilliseconds(std::uint32_t ms) {
    Pause pause;
    sim::TheBus().Sleep(ms);
}
}  // namespace platform

namespace {

// The allocations that an operation makes, outside the simulator.
template <typename Operation>
int AllocationsOf(Operation operation) {
    allocations = 0;
    // Counting starts only after the parameter has been filled: operation is taken by value, and
    // copying a std::function into it may allocate.
    counting = true;
    operation();
    counting = false;
    return allocations;
}

// Guards the next test, whose zeros would mean nothing if the replacements weren't in effect. One
// new and one malloc must each count as 1, and a new under a Pause as 0.
TEST(NoAllocation, TheCounterSeesAnAllocation) {
    // Through volatile pointers, so that the compiler cannot drop the pair.
    EXPECT_EQ(AllocationsOf([] {
                  int* volatile p = new int(1);
                  delete p;
              }),
              1);
    EXPECT_EQ(AllocationsOf([] {
                  void* volatile p = std::malloc(8);
                  std::free(p);
              }),
              1);
    EXPECT_EQ(AllocationsOf([] {
                  Pause pause;
                  int* volatile p = new int(1);
                  delete p;
              }),
              0);
}

// The steps share one bus and the objects below and run in table order, so each starts from what
// the earlier ones left. Their results are ignored: a refused or failing operation is measured as
// well, because error paths must not allocate either.
TEST(NoAllocation, EveryOperationOfTheMasterAndAChild) {
    std::string error;
    ASSERT_TRUE(sim::TheBus().Describe("master=3;master=7;child=12", &error));
    // Names the second master of the description, the one with ID 7, for the steps that open by
    // serial.
    sim::TheBus().Master(1).serial = "B7";
    KT47 master;
    KT47 second;
    // Does nothing with an event, so the observed step measures only what the master spends on
    // reporting it.
    struct Silent : LinkObserver {
        void OnLinkEvent(const LinkEvent&) override {}
    } observer;
    DeviceInfo devices[4];
    std::size_t listed = 0;
    ControlModule child;
    ControlModule other;
    ModuleParams params{};
    params.SetDurationSec(2.5f);
    // As long as the 300-byte payload that the refused Command claims, so the pointer and length
    // passed there agree. The bytes after the first are zero.
    std::uint8_t frame[300] = {CM_CMD_GET_ID};
    std::uint8_t reply[16] = {};

    // The std::function objects are built with the table, while counting is off, so their own
    // storage doesn't show in a step.
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // Moving a row changes what it measures. The child steps need the master opened before them,
    // "GetId when closed" relies on the Close two rows earlier, and "Open by serial, in use" needs
    // the first master to hold B7 already.
    const Step steps[] = {
        {"Open by ID", [&] { master.Open(7); }},
        {"Close", [&] { master.Close(); }},
        {"Open first", [&] { master.Open(CM_MASTER_ID); }},
        {"master GetId", [&] { master.GetId(); }},
        {"master Check", [&] { master.Check(); }},
        {"master SetParams", [&] { master.SetParams(&params); }},
        {"master GetParams", [&] { master.GetParams(&params); }},
        {"master Reset", [&] { master.Reset(); }},
        {"master Command", [&] { master.Command(CM_CMD_READ_BYTE, nullptr, 0, reply, 1, 1); }},
        {"master Command refused", [&] { master.Command(CM_CMD_READ_BYTE, frame, 300, reply, 1, 1); }},
        {"child Attach", [&] { child.Attach(&master, 0, CM_MASTER_ID); }},
        {"child GetId", [&] { child.GetId(); }},
        {"child SetId", [&] { child.SetId(34); }},
        {"child SetId refused", [&] { child.SetId(255); }},
        {"child ReadByte", [&] { child.ReadByte(); }},
        {"child WriteByte", [&] { child.WriteByte(9); }},
        {"child SetParams", [&] { child.SetParams(&params); }},
        {"child GetParams", [&] { child.GetParams(&params); }},
        {"child Check", [&] { child.Check(); }},
        {"child Reset", [&] { child.Reset(); }},
        {"child Close", [&] { child.Close(); }},
        {"queued Transfer", [&] { master.Transfer(&child, frame, 2, 3, 0); }},
        {"Transfer too long", [&] { master.Transfer(&child, frame, 250, 3, 1); }},
        {"Transfer sent", [&] { master.Transfer(&child, frame, 2, 3, 1); }},
        {"child Receive", [&] { child.Receive(reply, 5); }},
        {"Attach to nobody", [&] { other.Attach(&master, 0, 99); }},
        {"parentless Open", [&] { other.Open(5); }},
        {"parentless GetId", [&] { other.GetId(); }},
        {"Close again", [&] { master.Close(); }},
        {"GetId when closed", [&] { child.GetId(); }},
        {"Reset when closed", [&] { master.Reset(); }},
        {"Open nothing", [&] { master.Open(9); }},
        {"List", [&] { ListDevices(devices, 4, &listed); }},
        {"Open by index", [&] { master.OpenByIndex(1); }},
        {"SetLatency", [&] { master.SetLatency(2); }},
        {"Close by index", [&] { master.Close(); }},
        {"Open by serial", [&] { master.OpenBySerial("B7"); }},
        {"Open by serial, in use", [&] { second.OpenBySerial("B7"); }},
        {"Observed exchange", [&] {
             // The observer is set for this one exchange and removed again, so the steps after it
             // run unobserved like those before it.
             master.SetObserver(&observer);
             master.GetId();
             master.SetObserver(nullptr);
         }},
        {"Close by serial", [&] { master.Close(); }},
        {"Open by location", [&] { master.OpenByLocation(0x10); }},
        {"Open missing index", [&] { master.OpenByIndex(5); }},
    };
    for (const Step& step : steps) EXPECT_EQ(AllocationsOf(step.run), 0) << step.name;
}

}  // namespace
