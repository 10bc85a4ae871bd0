# Master.scan(): the verdicts of every layout, on masters that answer a
# missing module with an empty piece and on masters that stay silent.
import pytest

import kt47_simulated as kt47

LAYOUT = "child=3;child=7;child=9;child=9;child=20,refuse;child=5,channel:1;child=254"
FOUND = [(0, 3, "present", 3), (0, 7, "present", 7), (0, 9, "garbled", 0), (0, 20, "refused", 0),
         (0, 254, "present", 254), (1, 5, "present", 5)]


@pytest.mark.parametrize("missing", ["empty", "silent"])
@pytest.mark.parametrize("batch", [31, 1])
def test_scan_finds_every_module_and_no_phantom(bus, missing, batch):
    bus(f"master=1,missing:{missing};{LAYOUT}")
    with kt47.Master() as master:
        found = master.scan(channels=[0, 1], batch=batch)
        assert [(e.channel, e.id, e.verdict, e.module_id) for e in found] == FOUND
        every = master.scan(channels=range(2), include_absent=True)
        assert len(every) == 2 * 255
        assert [e for e in every if e.verdict != "absent"].__len__() == len(FOUND)


def test_scan_of_chosen_ids_asks_each_once(bus):
    bus("master=1;child=3;child=7")
    with kt47.Master() as master:
        found = master.scan(ids=[7, 3, 7, 100])
        assert [(e.id, e.verdict) for e in found] == [(3, "present"), (7, "present")]
        assert len(master.scan(ids=[7, 3, 7, 100], include_absent=True)) == 3


def test_a_master_that_stops_answering_fails_the_scan_with_what_it_found(bus):
    # Silent from its fourth exchange on.
    silence = ";".join(f"fault=silent@{n}" for n in range(4, 400))
    bus(f"master=1;child=3;child=200;{silence}")
    with kt47.Master() as master:
        with pytest.raises(kt47.CommunicationError, match="scan stopped: the master stopped answering") as raised:
            master.scan()
        assert [(e.id, e.verdict) for e in raised.value.entries] == [(3, "present")]


@pytest.mark.parametrize("arguments, error", [
    ({"batch": 0}, ValueError),
    ({"batch": 32}, ValueError),
    ({"ids": [256]}, ValueError),
    ({"ids": [-1]}, ValueError),
    ({"ids": []}, ValueError),
    ({"channels": [1, "2"]}, TypeError),
    ({"timeout_ms": 0}, ValueError),
])
def test_bad_scan_arguments_send_nothing(bus, arguments, error):
    bus("master=1;child=3")
    with kt47.Master() as master:
        with pytest.raises(error):
            master.scan(**arguments)
        assert [c for c in kt47.calls() if c["function"] == "FT_Write"] == []
