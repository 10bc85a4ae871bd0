# Masters and modules under the garbage collector, threads and the
# interpreter's exit: the device is closed when nothing holds it any more,
# and nothing crashes on the way.
import gc
import subprocess
import sys
import textwrap
import threading

import pytest

import kt47_simulated as kt47


def test_a_collection_while_a_master_is_being_made(bus):
    bus("master=1;child=12")
    with kt47.Master(trace=lambda line: gc.collect()) as master:
        assert master.get_id() == 1
    stop = threading.Event()
    collector = threading.Thread(target=lambda: [gc.collect() for _ in iter(stop.is_set, True)])
    collector.start()
    try:
        for _ in range(300):
            kt47.Master().close()
    finally:
        stop.set()
        collector.join()
    assert not kt47.device_is_open(0)


def test_a_trace_that_names_a_module_of_its_master_is_collected(bus):
    bus("master=1;child=12")

    def rig():
        master = kt47.Master()
        module = master.module()
        master.trace = lambda line: (module, line)
    rig()
    gc.collect()
    assert not kt47.device_is_open(0)


def test_a_master_kept_through_its_module_keeps_its_trace(bus):
    bus("master=1;child=12")
    lines = []

    def rig():
        master = kt47.Master()
        master.trace = lambda line: (master, lines.append(line))
        return master.module()
    module = rig()
    gc.collect()
    assert module.get_id() == 12 and len(lines) == 2 + 2  # OPEN and GET_ID, each written and read
    assert module.master.trace is not None


def test_an_interrupt_in_a_trace_stays_with_its_thread(bus):
    bus("master=1;child=12")
    master = kt47.Master()
    module = master.module()

    def trace(line):
        if threading.current_thread() is first:
            raise KeyboardInterrupt
    got = {"first": [], "second": []}

    def run(name, count):
        for _ in range(count):
            try:
                module.get_id()
                got[name].append("ok")
            except KeyboardInterrupt:
                got[name].append("interrupt")
    master.trace = trace
    first = threading.Thread(target=run, args=("first", 200))
    second = threading.Thread(target=run, args=("second", 200))
    second.start()
    first.start()
    first.join()
    second.join()
    master.close()
    assert got["first"] == ["interrupt"] * 200 and got["second"] == ["ok"] * 200


def test_a_daemon_thread_on_the_bus_at_exit_ends_quietly(bus):
    script = textwrap.dedent("""
        import sys, threading, time
        import kt47_simulated as kt47
        kt47.describe_bus("master=1;child=37;master=2;child=38")
        master = kt47.Master(index=0)
        if sys.argv[1] == "trace":
            master.trace = lambda line: None
        elif sys.argv[1] == "trace letting go of the GIL":
            master.trace = lambda line: time.sleep(0.001)
        def loop():
            while True:
                master.get_id()
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
    """)
    for attempt in range(6):
        for mode in ("plain", "trace", "trace letting go of the GIL"):
            run = subprocess.run([sys.executable, "-c", script, mode], capture_output=True, text=True, timeout=60)
            assert (run.returncode, run.stderr) == (0, ""), (attempt, mode)


def test_a_change_whose_reply_is_lost_is_unknown_not_failed(bus):
    bus("master=1;child=12;fault=silent@2")
    with kt47.Master() as master:
        module = master.module(id=12)
        with pytest.raises(kt47.CommunicationError,
                           match="write_byte on module 12 on channel 0 failed, so whether it took is unknown"):
            module.write_byte(9)
        assert kt47.children()[0]["byte"] == 9  # it did take
