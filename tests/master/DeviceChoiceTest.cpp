// Listing the attached devices and opening one by index, serial number or
// location on the simulated bus, and setting the latency timer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kt47/master/DeviceList.h"
#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using Names = std::vector<std::string>;

// Two masters with serials and descriptions, the second held by another
// process, and a third with a blank serial.
class DeviceChoice : public SimBusTest {
protected:
    // The base class sets up the bus before masters can be added. They get the indices 0, 1 and 2
    // in this order, with the IDs 3, 7 and 9; the tests below rely on both. The second master's
    // location is left alone so that the listing shows the default.
    void SetUp() override {
        SimBusTest::SetUp();
        sim::MasterUnit& first = bus().AddMaster(3);
        first.serial = "KT000123";
        first.description = "KT47 bench";
        first.location = 0x01000024;
        sim::MasterUnit& held = bus().AddMaster(7);
        held.serial = "KT000456";
        held.description = "KT47 rig";
        held.busy = true;
        sim::MasterUnit& blank = bus().AddMaster(9);
        blank.serial = "";
        blank.location = 0x02000001;
    }
};

TEST_F(DeviceChoice, ListingShowsSerialDescriptionLocationAndWhoHoldsIt) {
    DeviceInfo devices[8];
    // A value the call cannot produce here, so a count that was not written shows up.
    std::size_t count = 99;
    ASSERT_EQ(ListDevices(devices, 8, &count), FT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(devices[0].serial, "KT000123");
    EXPECT_STREQ(devices[0].description, "KT47 bench");
    EXPECT_EQ(devices[0].locationId, 0x01000024u);
    EXPECT_FALSE(devices[0].Busy());
    EXPECT_STREQ(devices[1].serial, "KT000456");
    EXPECT_EQ(devices[1].locationId, 0x11u) << "the simulator's default location: 0x10 + index";
    EXPECT_TRUE(devices[1].Busy());
    EXPECT_STREQ(devices[2].serial, "");
    EXPECT_EQ(devices[2].index, 2u);

    // A device this process has open is listed as opened too.
    KT47 master;
    ASSERT_EQ(master.OpenByIndex(0), 1);
    ASSERT_EQ(ListDevices(devices, 8, &count), FT_OK);
    EXPECT_TRUE(devices[0].Busy());

    // Room for fewer than are attached: the count still says how many.
    DeviceInfo one[1];
    ASSERT_EQ(ListDevices(one, 1, &count), FT_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(one[0].serial, "KT000123");
}

TEST_F(DeviceChoice, ListingNeverRunsPastTheDriversStrings) {
    // Strings as long as the fields or longer: cut, and always terminated.
    bus().Master(0).serial = std::string(40, 'S');
    bus().Master(0).description = std::string(100, 'D');
    DeviceInfo devices[3];
    std::size_t count = 0;
    ASSERT_EQ(ListDevices(devices, 3, &count), FT_OK);
    // One place of each field is kept for the terminator, hence the size less one. Building a
    // std::string reads up to that terminator, so text that runs on past the cut fails the
    // comparison too.
    EXPECT_EQ(std::string(devices[0].serial), std::string(FT_SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(std::string(devices[0].description), std::string(FT_DESCRIPTION_SIZE - 1, 'D'));
}

TEST_F(DeviceChoice, OpensEachWayAndFailsEachWayWithAClearMessage) {
    struct Case {
        const char* name;
        std::function<int(KT47&)> open;
        int result;
        const char* text;
        FT_STATUS status;
        int device;  // the device left open, -1 for none
        // The defaulted None suits the rows that succeed. Failures tell an unknown device from one
        // that exists but is held elsewhere, although both leave the caller without a handle.
        ErrorKind kind = ErrorKind::None;  // what callers decide on
    };
    const Case cases[] = {
        {"index", [](KT47& m) { return m.OpenByIndex(2); }, 1, "", FT_OK, 2},
        {"serial", [](KT47& m) { return m.OpenBySerial("KT000123"); }, 1, "", FT_OK, 0},
        {"location", [](KT47& m) { return m.OpenByLocation(0x02000001); }, 1, "", FT_OK, 2},
        {"blank serial", [](KT47& m) { return m.OpenBySerial(""); }, 1, "", FT_OK, 2},
        {"index past the end", [](KT47& m) { return m.OpenByIndex(3); }, 0,
         "No FT device at index 3: 3 attached\r\n", FT_DEVICE_NOT_FOUND, -1, ErrorKind::DeviceNotFound},
        {"unknown serial", [](KT47& m) { return m.OpenBySerial("KT999"); }, 0,
         "No FT device with serial number \"KT999\"\r\n", FT_DEVICE_NOT_FOUND, -1, ErrorKind::DeviceNotFound},
        {"unknown location", [](KT47& m) { return m.OpenByLocation(0x77); }, 0, "No FT device at location 0x77\r\n",
         FT_DEVICE_NOT_FOUND, -1, ErrorKind::DeviceNotFound},
        {"held elsewhere, by serial", [](KT47& m) { return m.OpenBySerial("KT000456"); }, 0,
         "FT device with serial number \"KT000456\" could not be opened: FT_OpenEx status 3 (it is open elsewhere)\r\n",
         FT_DEVICE_NOT_OPENED, -1, ErrorKind::OpenBusy},
        {"held elsewhere, by index", [](KT47& m) { return m.OpenByIndex(1); }, 0,
         "FT device at index 1 could not be opened: FT_Open status 3 (it is open elsewhere)\r\n",
         FT_DEVICE_NOT_OPENED, -1, ErrorKind::OpenBusy},
    };
    for (const Case& c : cases) {
        bus().ClearLog();
        // The master lives for one case, and its destructor closes what the case opened. Were it
        // kept open, device 2 could not be opened again by location after it was opened by index,
        // and the check on open devices would see leftovers.
        KT47 master;
        EXPECT_EQ(c.open(master), c.result) << c.name;
        EXPECT_STREQ(master.errorText, c.text) << c.name;
        EXPECT_STREQ(NameOf(master.errorKind), NameOf(c.kind)) << c.name;
        EXPECT_EQ(master.ftStatus, c.status) << c.name;
        EXPECT_EQ(master.handle != nullptr, c.device >= 0) << c.name;
        // All three devices are looked at: a failed attempt must leave none open, and a successful
        // one just the device asked for.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bus().IsOpen(i), i == c.device) << c.name << " device " << i;
        if (c.device >= 0) {
            EXPECT_EQ(bus().ReadTimeoutOf(c.device), 2000u) << c.name;
            // A real exchange proves that the handle leads to the chosen device, since the IDs
            // differ: device 0 must answer 3 and device 2 must answer 9.
            EXPECT_EQ(master.GetId(), 1) << c.name;
            EXPECT_EQ(master.id, bus().Master(c.device).id) << c.name;
        }
    }
}

// With an empty bus each way of opening gives the same text and the kind NoDevice. The driver
// status equals that of an unknown serial on a populated bus, so errorKind is what separates the
// two situations.
TEST_F(DeviceChoice, NoDeviceAtAll) {
    bus().Clear();
    KT47 master;
    for (const auto& open : std::vector<std::function<int()>>{[&] { return master.OpenByIndex(0); },
                                                             [&] { return master.OpenBySerial("X"); },
                                                             [&] { return master.OpenByLocation(1); }}) {
        // One master serves all three attempts, so the text of the attempt before is wiped;
        // otherwise it would satisfy the check by itself.
        std::strcpy(master.errorText, "");
        EXPECT_EQ(open(), 0);
        EXPECT_STREQ(master.errorText, "No FT device found\r\n");
        EXPECT_EQ(master.errorKind, ErrorKind::NoDevice);
        EXPECT_EQ(master.ftStatus, FT_DEVICE_NOT_FOUND);
    }
}

TEST_F(DeviceChoice, LatencyIsSetAndReadBack) {
    KT47 master;
    // Without an open master the call fails with a text of its own. After opening, latencyMs and
    // the simulated device must agree, up to 255, the largest value a byte holds.
    EXPECT_EQ(master.SetLatency(2), 0);
    EXPECT_STREQ(master.errorText, "Latency timer not set: no master is open\r\n");
    ASSERT_EQ(master.OpenByIndex(0), 1);
    EXPECT_EQ(bus().LatencyOf(0), 0) << "opening sets 0, as Open does";
    EXPECT_EQ(master.SetLatency(2), 1);
    EXPECT_EQ(master.latencyMs, 2);
    EXPECT_EQ(bus().LatencyOf(0), 2);
    EXPECT_EQ(master.SetLatency(255), 1);
    EXPECT_EQ(master.latencyMs, 255);
}

}  // namespace
