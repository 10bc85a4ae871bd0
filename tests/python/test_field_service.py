# Master.watch(), Module.health(), Master.health() and doctor(): the same
# judgement as kt47 watch, health and doctor, under the names of their JSON keys.
import re

import pytest

import kt47_simulated as kt47

NO_ERRORS = {"timeout": 0, "garbled": 0, "refused": 0, "driver": 0, "other_id": 0}


def test_watch_yields_each_change_in_order_and_ends_on_for(bus):
    bus("master=1;child=12;child=5,from:2000,until:6000;child=5,from:3000,until:5000")
    with kt47.Master() as master:
        watch = master.watch(ids=range(21), for_seconds=8)
        changes = [(c.channel, c.id, c.from_, c.to) for c in watch]
        assert changes == [(0, 12, "absent", "present"), (0, 5, "absent", "present"), (0, 5, "present", "garbled"),
                           (0, 5, "garbled", "present"), (0, 5, "present", "absent")]
        assert watch.summary["end"] == "for"
        assert watch.summary["changes"] == 5
        assert kt47.clock_ms() >= 8000  # the bus's clock, not the test's


def test_watch_ends_on_until_and_its_changes_carry_the_json_keys(bus):
    bus("master=1;child=5,from:2500")
    with kt47.Master() as master:
        watch = master.watch(ids=[5], until=(0, 5, "present"), for_seconds=60)
        [change] = list(watch)
        assert (change.type, change.channel, change.id, getattr(change, "from"), change.to) == \
            ("change", 0, 5, "absent", "present")
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", change.time)
        assert watch.summary["end"] == "until"


def test_watch_does_not_tell_one_damaged_reply(bus):
    bus("master=1;child=5;fault=checksum@3")
    with kt47.Master() as master:
        assert [(c.id, c.to) for c in master.watch(ids=[5], for_seconds=3)] == [(5, "present")]


def test_watch_of_a_master_that_stops_answering_raises(bus):
    bus("master=1;child=5;fault=silent")
    with kt47.Master() as master:
        with pytest.raises(kt47.CommunicationError, match="the master stopped answering"):
            list(master.watch(ids=[5], for_seconds=5))


@pytest.mark.parametrize("kwargs, error", [
    ({"until": (0, 5)}, TypeError),
    ({"until": (0, 5, "there")}, ValueError),
    ({"until": (0, 256, "present")}, ValueError),
    ({"interval_ms": 0}, ValueError),
    ({"for_seconds": 0}, ValueError),
    ({"ids": []}, ValueError),
])
def test_watch_refuses_bad_arguments_before_sending(bus, kwargs, error):
    bus("master=1;child=5")
    with kt47.Master() as master:
        before = len([c for c in kt47.calls() if c["function"] == "FT_Write"])
        with pytest.raises(error):
            master.watch(**kwargs)
        assert len([c for c in kt47.calls() if c["function"] == "FT_Write"]) == before


@pytest.mark.parametrize("fault, answered, errors", [
    ("", 10, NO_ERRORS),
    ("fault=silent@4", 9, dict(NO_ERRORS, timeout=1)),
    ("fault=checksum@4", 9, dict(NO_ERRORS, garbled=1)),
    ("fault=write-error@4", 9, dict(NO_ERRORS, driver=1)),
])
def test_module_health_counts_each_kind(bus, fault, answered, errors):
    # Opening the module is exchange 1: exchange 4 is the health run's third.
    bus("master=1;child=12;" + fault)
    with kt47.Master() as master:
        summary = master.module().health(10)
        assert (summary.sent, summary.answered, summary.errors) == (10, answered, errors)
        latency = summary.latency_ms
        assert list(latency) == ["min", "p50", "p95", "p99", "max"]
        assert latency["min"] <= latency["p50"] <= latency["p95"] <= latency["p99"] <= latency["max"]


def test_master_health_uses_the_direct_exchange(bus):
    bus("master=1;child=12;fault=silent@3")
    with kt47.Master() as master:
        summary = master.health(count=5)
        assert (summary.sent, summary.answered, summary.errors["timeout"]) == (5, 4, 1)
        writes = [c["bytes"] for c in kt47.calls() if c["function"] == "FT_Write"]
        assert [list(w) for w in writes[-5:]] == [[0x05]] * 5  # GET_ID, direct


@pytest.mark.parametrize("layout, failing", [
    ("master=1;child=12", None),
    ("none", "devices"),
    ("master=1,busy;child=12", "open"),
    ("master=1;child=12;fault=silent", "master"),
    ("master=1;child=1,broadcast;child=2,broadcast", "child"),
    ("master=1,keeplatency;child=12", "latency"),
])
def test_doctor_names_the_first_failing_check_with_a_hint(bus, layout, failing):
    bus(layout)
    checks = kt47.doctor()
    assert all(c.type == "check" for c in checks)
    assert [c.name for c in checks if not c.ok][:1] == ([failing] if failing else [])
    for c in checks:
        assert (c.hint == "") == c.ok
    if layout != "none":
        assert not kt47.device_is_open(0)  # it closed its master again


def test_an_interrupt_ends_a_watch_that_has_no_end(bus):
    import signal

    def interrupt(*_):
        raise KeyboardInterrupt

    bus("master=1;child=12")
    before = signal.signal(signal.SIGALRM, interrupt)
    try:
        with kt47.Master() as master:
            watch = master.watch(ids=range(21))
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            told = []
            with pytest.raises(KeyboardInterrupt):
                for change in watch:
                    told.append((change.id, change.to))
            assert told == [(12, "present")]
            assert watch.summary["end"] == "stopped"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
