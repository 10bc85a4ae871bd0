// kt47.list_devices() and kt47.Device: the FTDI devices as the driver lists them.
#include <cstdio>
#include <string>
#include <vector>

#include "kt47/bus/MasterChoice.h"
#include "kt47/master/DeviceList.h"
#include "python/Bindings.h"
#include "python/Errors.h"

namespace pybus {

namespace {

}  // namespace

// Byte 0xE9 on its own, which is not valid UTF-8, becomes the lone surrogate U+DCE9, and
// DeviceBytes turns that back into 0xE9. The length is passed along, so embedded zero bytes
// survive.
py::str DeviceText(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    // The decoder returns a new reference; steal takes it over, where borrow would leak it.
    return py::reinterpret_steal<py::str>(decoded);
}

// Here the same byte 0xE9 becomes the four characters \xe9. That cannot be reversed, but the text
// holds no lone surrogates and can be printed or encoded as UTF-8.
py::str MessageText(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Bytes pass through unchanged. A str is encoded as the reverse of DeviceText, and a surrogate
// that stands for no byte raises Python's encoding error.
std::string DeviceBytes(const py::handle& text, const char* name) {
    if (py::isinstance<py::bytes>(text)) return text.cast<std::string>();
    if (!py::isinstance<py::str>(text)) throw py::type_error(std::string(name) + " takes str or bytes");
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (encoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

namespace {

// A copy of one listing entry, not a live view: busy and index describe the moment of the listing
// and do not follow later changes.
struct Device {
    int index;
    std::string serial;
    std::string description;
    std::uint32_t location;
    bool busy;
    std::uint32_t type;
    std::uint32_t usbId;
};

std::vector<Device> ListAll() {
    // Must come before the lock: the mutex is recursive, so a trace callback on the thread that
    // holds it would get through and disturb the exchange under way.
    RefuseInTrace();
    DeviceInfo devices[bus::kMaxListedDevices];
    std::size_t count = 0;
    FT_STATUS status;
    {
        // The GIL is released before the lock is taken, and the lock is dropped before the GIL is
        // taken back. In the other order a thread could wait for one while holding the other, and
        // two threads would deadlock. No Python object may be touched in this scope.
        WithoutGil release;
        std::lock_guard<std::recursive_mutex> lock(BusMutex());
        status = ListDevices(devices, bus::kMaxListedDevices, &count);
    }
    // Checked after the scope has ended, so the error is thrown with the GIL held again.
    if (status != FT_OK) {
        throw BusError(bus::Outcome::Communication,
                       "listing the FTDI devices failed: D2XX status " + std::to_string(status));
    }
    std::vector<Device> listed;
    // The second bound keeps the loop inside the array, whatever count says.
    for (std::size_t i = 0; i < count && i < bus::kMaxListedDevices; ++i) {
        const DeviceInfo& info = devices[i];
        // The values are matched to Device's fields by position, so a change to the field order
        // there must be made here too.
        listed.push_back({static_cast<int>(info.index), info.serial, info.description, info.locationId, info.Busy(),
                          info.type, info.id});
    }
    return listed;
}

}  // namespace

void DefineDevices(py::module_& module) {
    // module_local keeps the type's registration within this extension, so that kt47 and
    // kt47_simulated, built from the same sources, can both be loaded in one process without their
    // Device types clashing.
    py::class_<Device>(module, "Device", py::module_local(),
                       "One FTDI device as the driver lists it. Open it with Master(serial=...),\n"
                       "Master(location=...) or Master(index=...).")
        .def_readonly("index", &Device::index, "its index in the listing")
        .def_property_readonly(
            "serial", [](const Device& device) { return DeviceText(device.serial); }, "its serial number (may be empty)")
        .def_property_readonly(
            "description", [](const Device& device) { return DeviceText(device.description); }, "its description")
        .def_readonly("location", &Device::location, "where it hangs on the USB (what Master(location=) takes)")
        .def_readonly("busy", &Device::busy, "another program (or a kernel driver) holds it")
        .def_readonly("type", &Device::type, "the driver's chip type number")
        .def_readonly("usb_id", &Device::usbId, "USB vendor ID << 16 | product ID")
        .def("__repr__", [](const Device& device) {
            // "0x", eight digits and the terminator take 11 of the 16 bytes. A location of 33
            // prints as 0x00000021.
            char location[16];
            std::snprintf(location, sizeof location, "0x%08X", static_cast<unsigned>(device.location));
            // repr adds the quotes and escapes lone surrogates, so the cast to UTF-8 also works
            // for a serial number with undecodable bytes.
            return "Device(index=" + std::to_string(device.index) + ", serial=" +
                   py::repr(DeviceText(device.serial)).cast<std::string>() + ", location=" + location +
                   ", busy=" + (device.busy ? "True" : "False") + ", description=" +
                   py::repr(DeviceText(device.description)).cast<std::string>() + ")";
        });
    module.def("list_devices", &ListAll,
               "The attached FTDI devices, as a list of Device (empty when none is attached).\n"
               "Raises CommunicationError when the driver cannot list them.");
}

}  // namespace pybus
