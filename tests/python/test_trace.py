# The trace callback: every exchange as one decoded line; what the callback
# does never changes an operation's outcome.
import re
import sys

import pytest

import kt47_simulated as kt47

STAMP = re.compile(r"^\[ *\d+\.\d{3} ms\] (.*) \| \d+(\.\d)? (us|ms)$")


def bodies(lines):
    """The lines without their time stamp and duration."""
    matches = [STAMP.match(line) for line in lines]
    assert all(matches), lines
    return [match.group(1) for match in matches]


def test_the_trace_receives_each_call_decoded(bus):
    bus("master=1;child=12")
    lines = []
    with kt47.Master(trace=lines.append) as master:
        assert master.trace == lines.append
        master.get_id()
        master.module(id=12).get_id()
        master.trace = None
        master.get_id()  # not traced
    assert bodies(lines) == [
        "open index 0: ok",
        "-> 05 | GET_ID",
        "<- 01 64 | GET_ID reply ID 1, status 0x64",
        "-> 08 01 00 0C 02 00 03 00 00 00 | RELAY 1 record: 0/12 OPEN (reply 3)",
        "<- 00 0C 03 00 00 64 64 64 | RELAY reply: 0/12 3 bytes 00 64 64 status 0x64 checksum ok; master status 0x64",
        "-> 08 01 00 0C 02 00 03 00 05 05 | RELAY 1 record: 0/12 GET_ID (reply 3)",
        "<- 00 0C 03 00 0C 64 70 64 | RELAY reply: 0/12 3 bytes 0C 64 70 status 0x64 checksum ok, ID 12; master status 0x64",
    ]


def test_a_trace_set_later_sees_failures_and_the_close(bus):
    bus("master=1;child=12;fault=silent@1")
    lines = []
    master = kt47.Master()
    master.trace = lines.append
    with pytest.raises(kt47.CommunicationError):
        master.get_id()
    master.close()
    assert bodies(lines) == ["-> 05 | GET_ID", "<-  | GET_ID reply: nothing | 0 of 2 bytes",
                             "close: ok"]


def test_a_callback_that_raises_changes_nothing_and_is_reported(bus, monkeypatch):
    bus("master=1;child=12")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(line):
        raise KeyError(line)

    with kt47.Master(trace=broken) as master:
        module = master.module(id=12)
        module.set_id(30)
    assert [child["id"] for child in kt47.children()] == [30]
    assert reported and all(isinstance(report.exc_value, KeyError) for report in reported)


def test_a_callback_may_not_use_the_master_it_traces(bus, monkeypatch):
    bus("master=1;child=12")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    master = kt47.Master()
    for use in (lambda line: master.get_id(), lambda line: setattr(master, "trace", None),
                lambda line: master.close()):
        master.trace = use
        reported.clear()
        assert master.get_id() == 1 and master.is_open
        assert [type(report.exc_value) for report in reported] == [RuntimeError] * 2  # at the write and the read
    reported.clear()
    master.close()
    assert not master.is_open and not kt47.device_is_open(0)
    assert [type(report.exc_value) for report in reported] == [RuntimeError]


def test_an_interrupt_in_the_callback_comes_once_the_operation_is_done(bus):
    bus("master=1;child=12")
    lines = []

    def interrupted(line):
        lines.append(line)
        raise KeyboardInterrupt

    with kt47.Master() as master:
        module = master.module(id=12)
        master.trace = interrupted
        with pytest.raises(KeyboardInterrupt):
            module.set_id(40)
        assert len(lines) == 1  # the rest of the call went untraced
        assert [child["id"] for child in kt47.children()] == [40]  # and it was done whole
        assert module.id == 40
        master.trace = None
        assert module.get_id() == 40


def test_a_callback_may_not_use_the_bus(bus, monkeypatch):
    bus("master=1;child=12;master=2")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    other = kt47.Master(index=1)
    with kt47.Master(index=0) as master:
        for use in (other.get_id, kt47.list_devices, lambda: kt47.Master(index=1),
                    lambda: kt47.describe_bus("none"), other.close):
            reported.clear()
            master.trace = lambda line, use=use: use()
            assert master.get_id() == 1
            assert [str(report.exc_value) for report in reported] == [
                "a trace callback may not use the bus (it is in the middle of a call)"] * 2
    assert other.is_open
    other.close()
