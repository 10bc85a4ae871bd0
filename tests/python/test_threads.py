# Calls that wait on the bus let other Python threads run, and a master may
# be shared between threads.
import sys
import threading

import kt47_simulated as kt47


def test_a_blocking_call_releases_the_gil(bus):
    # Exchanges in real time: a scan of 255 IDs takes a second or more. With
    # a switch interval that long, the main thread runs while the scan is on
    # only because the scan lets go of the GIL.
    bus("timing=on,latency:100;master=1;child=3")
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        with kt47.Master(latency_ms=100) as master:
            result = []
            worker = threading.Thread(target=lambda: result.append(master.scan()))
            worker.start()
            ran_during_the_scan = not result
            worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_the_scan
    assert [(entry.id, entry.verdict) for entry in result[0]] == [(3, "present")]


def test_threads_sharing_a_master_take_turns(bus):
    bus("master=1;" + ";".join(f"child={n}" for n in range(10, 18)))
    errors = []
    with kt47.Master() as master:
        def work(n):
            try:
                module = master.module(id=10 + n)
                for _ in range(50):
                    assert module.get_id() == 10 + n
                    module.write_byte(n)
                    assert module.read_byte() == n
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert errors == []
    assert [child["byte"] for child in kt47.children()] == list(range(8))
