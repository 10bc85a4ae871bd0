# Finding, opening and closing masters from Python.
import gc

import pytest

import kt47_simulated as kt47
from conftest import written

TWO_MASTERS = "master=1,serial:A100,location:0x21;child=12;master=2,serial:B200,location:0x22;child=13"


def test_list_devices_shows_each_master(bus):
    bus(TWO_MASTERS + ";master=3,busy,serial:C300,description:held")
    devices = kt47.list_devices()
    assert [(d.index, d.serial, d.location, d.busy) for d in devices] == [
        (0, "A100", 0x21, False), (1, "B200", 0x22, False), (2, "C300", 0x10 + 2, True)]
    assert devices[2].description == "held"
    bus("none")
    assert kt47.list_devices() == []


@pytest.mark.parametrize("choice, master_id, chosen_by", [
    ({}, 1, "first"),
    ({"serial": "B200"}, 2, "serial"),
    ({"serial": b"B200"}, 2, "serial"),
    ({"location": 0x21}, 1, "location"),
    ({"index": 1}, 2, "index"),
    ({"master_id": 2}, 2, "master-id"),
])
def test_a_master_is_opened_the_way_chosen(bus, choice, master_id, chosen_by):
    bus(TWO_MASTERS)
    with kt47.Master(**choice) as master:
        assert master.get_id() == master_id
        assert master.chosen_by == chosen_by
        assert master.serial == ("A100", "B200")[master_id - 1]
        assert master.location == 0x20 + master_id
        assert master.module().get_id() == 11 + master_id


@pytest.mark.parametrize("description, choice, error, message", [
    ("none", {}, kt47.NoMasterError, "no master: No FT device found"),
    (TWO_MASTERS, {"serial": "Z9"}, kt47.NoMasterError, 'no master: No FT device with serial number "Z9"'),
    (TWO_MASTERS, {"index": 2}, kt47.NoMasterError, "no master: No FT device at index 2: 2 attached"),
    (TWO_MASTERS, {"master_id": 9}, kt47.NoMasterError, "no master with ID 9"),
    ("master=1,busy", {}, kt47.BusyError, "it is busy: another program has it open"),
    ("master=1,noopen", {}, kt47.BusyError, "a master is there but cannot be opened"),
])
def test_a_master_that_is_not_there_or_will_not_open_raises_its_kind(bus, description, choice, error, message):
    bus(description)
    with pytest.raises(error) as raised:
        kt47.Master(**choice)
    assert message in str(raised.value)
    assert isinstance(raised.value, kt47.Error)
    assert raised.value.kind == {kt47.NoMasterError: "no_master", kt47.BusyError: "busy"}[error]


@pytest.mark.parametrize("choice, error", [
    ({"serial": "A100", "index": 0}, ValueError),
    ({"serial": "A" * 16}, ValueError),
    ({"serial": "A1\0"}, ValueError),
    ({"serial": 5}, TypeError),
    ({"location": -1}, ValueError),
    ({"location": 1 << 32}, ValueError),
    ({"location": "0x21"}, TypeError),
    ({"index": 1 << 80}, ValueError),
    ({"master_id": 255}, ValueError),
    ({"master_id": True}, TypeError),
    ({"timeout_ms": 0}, ValueError),
    ({"latency_ms": 0}, ValueError),
    ({"wait": -1}, ValueError),
    ({"trace": 3}, TypeError),
])
def test_a_bad_choice_is_refused_before_anything_is_opened(bus, choice, error):
    bus(TWO_MASTERS)
    with pytest.raises(error):
        kt47.Master(**choice)
    assert [c["function"] for c in kt47.calls() if c["function"].startswith("FT_Open")] == []


def test_the_with_block_closes_the_master_also_when_it_raises(bus):
    bus(TWO_MASTERS)
    with kt47.Master() as master:
        assert master.is_open and kt47.device_is_open(0)
    assert not master.is_open and not kt47.device_is_open(0)

    with pytest.raises(ZeroDivisionError):
        with kt47.Master(serial="B200") as master:
            module = master.module()
            1 / 0
    assert not kt47.device_is_open(1)
    # Closed: every operation says so, and nothing goes on the wire.
    writes = len(written())
    for operation in (master.get_id, module.get_id, module.check, master.module):
        with pytest.raises(ValueError, match="the master is closed"):
            operation()
    assert len(written()) == writes
    master.close()  # again: nothing


def test_a_master_dropped_without_close_closes_its_device(bus):
    bus(TWO_MASTERS)
    master = kt47.Master()
    module = master.module()
    del master
    gc.collect()
    assert kt47.device_is_open(0)  # its module keeps it
    assert module.get_id() == 12
    del module
    gc.collect()
    assert not kt47.device_is_open(0)


def test_the_bus_is_not_redescribed_under_an_open_master(bus):
    bus(TWO_MASTERS)
    with kt47.Master():
        with pytest.raises(RuntimeError, match="close every Master first"):
            kt47.describe_bus("none")
    with pytest.raises(ValueError, match="unknown item 'bogus=1'"):
        kt47.describe_bus("bogus=1")


def test_a_serial_number_that_is_not_utf8_still_opens_its_device(bus):
    # A serial number is whatever the chip holds: bytes that are not UTF-8
    # come back as surrogates, and open the same device.
    bus(b"master=1,serial:A\xff1;master=2,serial:A\xc3\xa91;child=12")
    serials = [device.serial for device in kt47.list_devices()]
    assert serials == ["A\udcff1", "A\u00e91"]
    with kt47.Master(serial=serials[1]) as master:
        assert master.get_id() == 2 and master.serial == "A\u00e91"
    with kt47.Master(serial=serials[0]) as master:
        assert master.get_id() == 1


def test_help_describes_the_api():
    text = kt47.__doc__ + kt47.Master.__doc__ + kt47.Master.set_id.__doc__
    for word in ("NoMasterError", "ConflictError", "serial", "master_id", "read-back"):
        assert word in text
    assert kt47.__version__.count(".") == 2


def test_the_real_bus_module_has_the_same_api():
    import kt47 as real  # the D2XX backend the build chose; nothing is opened here
    simulated_only = {"describe_bus", "children", "calls", "device_is_open", "clock_ms"}
    public = {name for name in dir(kt47) if not name.startswith("_")}
    assert {name for name in dir(real) if not name.startswith("_")} == public - simulated_only
    assert real.Master.__doc__ == kt47.Master.__doc__ and real.__version__ == kt47.__version__
    assert issubclass(real.ConflictError, real.Error) and real.ConflictError.kind == "conflict"
    assert not issubclass(real.Error, kt47.Error)  # each module has its own classes
