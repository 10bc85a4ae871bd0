# Finding, opening and closing masters from Python.
import _thread
import gc
import threading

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
    ({"latency_ms": True}, TypeError),
    ({"wait": 1.5}, TypeError),
    ({"serial": "\u00e9" * 8}, ValueError),  # 16 bytes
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


def test_a_failing_close_is_no_success(bus):
    # The tenth D2XX call of an open and a close is the FT_Close.
    bus("master=1;child=12;fault=call-error@10")
    master = kt47.Master()
    with pytest.raises(kt47.CommunicationError, match="closing the master failed: FT_Close status"):
        master.close()
    assert not master.is_open


def test_wait_looks_again_until_the_master_is_plugged_in(bus):
    bus("master=1,serial:A100,appear:3000;child=12")
    with pytest.raises(kt47.NoMasterError, match="none appeared within 1 s"):
        kt47.Master(serial="A100", wait=1)
    with kt47.Master(serial="A100", wait=5) as master:  # the clock is the simulated bus's
        assert master.module().get_id() == 12


def test_an_interrupt_ends_the_wait_at_the_next_look(bus):
    # A trace callback that raises KeyboardInterrupt while the wait asks the
    # device for its ID: the wait ends before the next look.
    bus("master=1;child=12")

    def interrupted(line):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kt47.Master(master_id=7, wait=86400, trace=interrupted)
    assert kt47.clock_ms() <= 250
    assert not kt47.device_is_open(0)

    # Ctrl-C from elsewhere during a long wait ends it too.
    bus("master=1;child=12")
    threading.Timer(0.05, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        kt47.Master(serial="NOPE", wait=86400)
    assert kt47.clock_ms() < 86400 * 1000


def test_messages_name_what_was_given(bus):
    bus(b"master=1,serial:A\xff")
    # A serial number that is not UTF-8 stands in the message as \xNN.
    with pytest.raises(kt47.NoMasterError, match=r'No FT device with serial number "B\\xfe"'):
        kt47.Master(serial=b"B\xfe")
    with pytest.raises(ValueError, match=r"index takes a number from 0 to 2147483647, not -1267650600228229401496703205376"):
        kt47.Master(index=-2**100)
    with pytest.raises(TypeError, match="serial takes str or bytes"):
        kt47.Master(serial=5)
    with pytest.raises(ValueError, match=r"unknown item 'x\\xff'"):
        kt47.describe_bus(b"x\xff")


def test_a_master_whose_trace_names_it_is_collected_and_closed(bus):
    bus("master=1;child=12")

    def rig():
        master = kt47.Master()
        master.trace = lambda line: master.serial
        master.get_id()
    rig()
    gc.collect()
    assert not kt47.device_is_open(0)
    with kt47.Master() as master:  # it opens again
        assert master.get_id() == 1


def test_a_master_dropped_while_another_thread_is_on_the_bus_waits_its_turn(bus):
    # The simulated bus is one: closing a dropped master must wait while a
    # call of another thread is on it (here held in its trace callback).
    import threading
    bus("master=1;child=12;master=2;child=13")
    inside, go = threading.Event(), threading.Event()

    def hold(line):
        inside.set()
        go.wait()
    master = kt47.Master(index=0)
    holder = [kt47.Master(index=1)]
    result = []
    worker = threading.Thread(target=lambda: result.append(master.get_id()))
    master.trace = hold
    worker.start()
    inside.wait()
    dropper = threading.Thread(target=holder.pop)  # the last reference goes there
    dropper.start()
    dropper.join(0.2)
    assert dropper.is_alive()  # its close waits for the bus
    go.set()
    dropper.join()
    worker.join()
    master.close()
    assert result == [1] and not kt47.device_is_open(1)


def test_a_bad_kt47_sim_fails_the_import_naming_the_item():
    # The environment's description is read when the module is imported: a
    # bad one is an error there, not a bus without devices later.
    import os
    import subprocess
    import sys
    env = dict(os.environ, KT47_SIM="master=1;chld=12")
    run = subprocess.run([sys.executable, "-c", "import kt47_simulated"], env=env, capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stderr.startswith("ValueError: KT47_SIM: unknown item 'chld=12'\n")
    assert run.stderr.splitlines()[-1].startswith("ImportError")
