# The simulated bus for the Python tests: each test describes its own, and
# reads the devices' real state and the bytes that crossed the wire.
import gc

import pytest

import kt47_simulated as kt47


@pytest.fixture
def bus():
    """Describes the simulated bus: bus("master=1;child=12")."""
    yield kt47.describe_bus
    gc.collect()  # a Master the test dropped closes here
    kt47.describe_bus("none")


def written():
    """The bytes of every FT_Write on the simulated bus, in order."""
    return [call["bytes"] for call in kt47.calls() if call["function"] == "FT_Write"]


def relay_records(request):
    """(channel, id, code, payload) of each record of a relay request."""
    assert request[0] == 0x08
    records, at = [], 2
    for _ in range(request[1]):
        channel, module_id = request[at], request[at + 1]
        length = request[at + 2] | request[at + 3] << 8
        frame = request[at + 6:at + 6 + length]
        records.append((channel, module_id, frame[0], bytes(frame[1:-1])))
        at += 6 + length
    assert at == len(request)
    return records


def sent():
    """What each write asked for: (channel, id, code, payload) for relayed
    records, ('master', code, payload) for direct frames."""
    frames = []
    for request in written():
        if request[0] == 0x08:
            frames.extend(relay_records(request))
        else:
            frames.append(("master", request[0], bytes(request[1:])))
    return frames


def codes_sent():
    return [frame[-2] for frame in sent()]


GET_ID, SET_ID, OPEN = 0x05, 0x04, 0x00


def ids(master=0):
    """The IDs the children of a simulated master really answer to."""
    return sorted(child["id"] for child in kt47.children(master))
