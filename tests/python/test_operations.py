# The operations on a module and on the master itself, judged against the
# simulated devices' real state and the frames that went on the wire.
import pytest

import kt47_simulated as kt47
from conftest import GET_ID, SET_ID, codes_sent, ids, sent


def test_set_id_gives_the_id_and_the_module_object_follows_it(bus):
    bus("master=1;child=12;child=20")
    with kt47.Master() as master:
        module = master.module(id=12)
        assert module.get_id() == 12
        module.set_id(40)
        assert ids() == [20, 40]
        assert module.id == 40 and module.get_id() == 40
        # The SET_ID went to the module's current ID, once.
        assert [frame for frame in sent() if frame[2] == SET_ID] == [(0, 12, SET_ID, bytes([40]))]


def test_set_id_on_the_one_attached_module_keeps_addressing_it_at_255(bus):
    bus("master=1;child=12")
    with kt47.Master() as master:
        module = master.module()
        module.set_id(34)
        assert ids() == [34]
        assert module.id == 255 and module.get_id() == 34
        module.set_id(34)  # has it already: nothing sent
        assert codes_sent().count(SET_ID) == 1


def test_an_id_that_is_taken_is_a_conflict_and_nothing_is_sent(bus):
    bus("master=1;child=12;child=34")
    with kt47.Master() as master:
        module = master.module(id=12)
        with pytest.raises(kt47.ConflictError) as raised:
            module.set_id(34)
        assert raised.value.kind == "conflict"
        assert "ID 34 is taken on channel 0 (a module answers there with ID 34); nothing was sent" in str(raised.value)
        assert "force=True" in str(raised.value)
        assert SET_ID not in codes_sent()
        assert ids() == [12, 34] and module.id == 12
        # With force the ID is given, but two modules now share it: no success.
        with pytest.raises(kt47.RefusedError, match="shared by two modules"):
            module.set_id(34, force=True)
        assert ids() == [34, 34]


@pytest.mark.parametrize("description, error, message", [
    # Acknowledges SET_ID but reports its old ID at the new one.
    ("master=1;child=12,keepid", kt47.RefusedError, "did not take ID 40: at ID 40 it reads back ID 12"),
    # The SET_ID's own reply lost, and the module took the ID: the read-back decides.
    ("master=1;child=12;fault=cut:0@4", None, None),
    # The read-back's reply lost once: asked once more, it reads back.
    ("master=1;child=12;fault=read-error@5", None, None),
    # ... and lost again: whether it took is unknown, never a success.
    ("master=1;child=12;fault=read-error@5;fault=read-error@6;fault=read-error@7", kt47.CommunicationError,
     "so whether the module took it is unknown"),
])
def test_only_a_clean_read_back_makes_set_id_return(bus, description, error, message):
    bus(description)
    with kt47.Master() as master:
        module = master.module(id=12)
        if error is None:
            module.set_id(40)
            assert ids() == [40]
        else:
            with pytest.raises(error, match=message):
                module.set_id(40)
            assert module.id == 12


def test_the_byte_check_reset_and_params_reach_the_module(bus):
    bus("master=1;child=12")
    with kt47.Master() as master:
        module = master.module(id=12)
        module.write_byte(0xA5)
        assert kt47.children()[0]["byte"] == 0xA5 and module.read_byte() == 0xA5
        module.check()
        before = kt47.clock_ms()
        module.reset()
        assert kt47.clock_ms() - before >= 1000  # it waits for the module to come back

        assert module.params() == kt47.Params()
        after = module.set_params(duration_sec=2.5)
        assert after == kt47.Params(duration_sec=2.5) and module.params() == after
        after = module.set_params(opaque=b"\x01\x02\x03\x04\x05\x06\x07\x08")  # the duration stays
        assert after.duration_sec == 2.5 and after.opaque == bytes(range(1, 9))
        assert kt47.children()[0]["params"] == bytes(after)
        module.set_params(kt47.Params(duration_sec=0.5))
        assert bytes(module.params()) == bytes(kt47.Params(duration_sec=0.5))


def test_the_master_itself_answers_the_direct_operations(bus):
    bus("master=7;child=12")
    with kt47.Master() as master:
        assert master.get_id() == 7
        master.write_byte(9)
        assert master.read_byte() == 9
        master.check()
        master.set_id(8)
        assert master.get_id() == 8
        assert master.set_params(duration_sec=4) == kt47.Params(duration_sec=4)
        assert master.timeout_ms == 5000  # the master takes duration + 1 s
        master.reset()  # the port reset
        assert master.timeout_ms == 5000
        assert all(frame[0] == "master" for frame in sent())


@pytest.mark.parametrize("description, address, error, message", [
    ("master=1;child=12", 99, kt47.CommunicationError, "opening on module 99 on channel 0 failed: no module answered"),
    ("master=1;child=50,refuse", 50, kt47.RefusedError, "the module refused (status 0x3F)"),
    ("master=1;child=12;fault=silent@1", 12, kt47.CommunicationError, "Read size missmatch"),
    ("master=1;child=12;fault=checksum@1", 12, kt47.CommunicationError, "damaged"),
    ("master=1;child=12;child=12", 12, kt47.CommunicationError, "damaged"),
])
def test_a_module_that_fails_to_answer_raises_its_kind(bus, description, address, error, message):
    bus(description)
    with kt47.Master() as master:
        with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")) as raised:
            master.module(id=address)
        assert raised.value.kind == ("refused" if error is kt47.RefusedError else "communication")


def test_an_operation_that_fails_later_raises_and_the_next_one_works(bus):
    bus("master=1;child=12;fault=silent@2")
    with kt47.Master() as master:
        module = master.module(id=12)
        with pytest.raises(kt47.CommunicationError, match="get_id on module 12 on channel 0 failed"):
            module.get_id()
        assert module.get_id() == 12


@pytest.mark.parametrize("call, error", [
    (lambda m: m.set_id(255), ValueError),
    (lambda m: m.set_id(-1), ValueError),
    (lambda m: m.set_id("3"), TypeError),
    (lambda m: m.set_id(True), TypeError),
    (lambda m: m.write_byte(True), TypeError),
    (lambda m: m.master.module(id=True), TypeError),
    (lambda m: m.set_params(duration_sec="5"), TypeError),
    (lambda m: m.set_params(duration_sec=2**1100), ValueError),
    (lambda m: m.set_params(opaque="12345678"), TypeError),
    (lambda m: m.write_byte(256), ValueError),
    (lambda m: m.set_params(), ValueError),
    (lambda m: m.set_params(kt47.Params(), duration_sec=1), ValueError),
    (lambda m: m.set_params(opaque=b"short"), ValueError),
    (lambda m: m.set_params(duration_sec=-1), ValueError),
    (lambda m: m.set_params(duration_sec=float("nan")), ValueError),
    (lambda m: m.set_params(duration_sec=1e300), ValueError),
    (lambda m: m.set_params(duration_sec=4294967.0), ValueError),
    (lambda m: m.master.module(channel=256), ValueError),
    (lambda m: m.master.module(id=-1), ValueError),
])
def test_a_bad_argument_is_refused_before_anything_is_sent(bus, call, error):
    bus("master=1;child=12")
    with kt47.Master() as master:
        module = master.module(id=12)
        frames = len(sent())
        with pytest.raises(error):
            call(module)
        assert len(sent()) == frames and ids() == [12]


def test_params_refuse_what_the_record_cannot_hold():
    with pytest.raises(ValueError):
        kt47.Params(opaque=bytes(9))
    params = kt47.Params(duration_sec=1.5, opaque=b"abcdefgh")
    assert bytes(params) == b"abcdefgh" + bytes.fromhex("0000c03f")
    with pytest.raises(ValueError):
        params.duration_sec = float("inf")
    assert params.duration_sec == 1.5


@pytest.mark.parametrize("fault, message", [
    # The record read first: nothing was sent.
    ("silent@2", "set_params: reading the record on module 12 on channel 0 failed: ParentModule transfer error!"),
    ("silent@3", "set_params on module 12 on channel 0 failed, so whether it took is unknown: "),
    ("silent@4", "set_params: the record was sent, but reading it back from module 12 on channel 0 failed, "
                 "so whether it took is unknown: "),
])
def test_set_params_that_fails_on_the_way_says_where(bus, fault, message):
    bus(f"master=1;child=12;fault={fault}")
    with kt47.Master() as master:
        module = master.module(id=12)
        with pytest.raises(kt47.CommunicationError) as raised:
            module.set_params(duration_sec=1)
        assert str(raised.value).startswith(message)


def test_set_params_whose_read_back_differs_is_refused(bus):
    # The twelfth D2XX call is SET_PARAMS's write to the master: its first
    # opaque byte goes out altered, and the master keeps what it got.
    bus("master=1;fault=call-corrupt:1@12")
    with kt47.Master() as master:
        with pytest.raises(kt47.RefusedError, match="set_params: the record read back from the master differs"):
            master.set_params(duration_sec=1)
        assert master.params().opaque == b"\xff" + bytes(7)


def test_the_longest_duration_that_fits_the_masters_timeout_is_taken(bus):
    # The master's timeout is duration + 1 s in milliseconds, in 32 bits, of
    # the duration as the record holds it (single precision).
    with pytest.raises(ValueError, match="below 4294967.296 s less 1 s, not 4294966.5"):
        kt47.Params(duration_sec=4294966.5)
    bus("master=1")
    with kt47.Master() as master:
        assert master.set_params(duration_sec=4294966).duration_sec == 4294966.0
        assert master.timeout_ms == 4294967000


def test_nothing_to_do_only_when_the_module_answers_at_the_id(bus):
    # A module that took no ID but answers at 40 while reporting 12: asked at
    # 255 to become 12, "it has 12 already" must be checked at 12.
    bus("master=1;child=12,keepid")
    with kt47.Master() as master:
        with pytest.raises(kt47.RefusedError):
            master.module(id=12).set_id(40)
        assert ids() == [40]
        with pytest.raises(kt47.CommunicationError, match="the module reports ID 12, but asked at ID 12"):
            master.module().set_id(12)
        assert ids() == [40] and codes_sent().count(SET_ID) == 1  # the first one only


def test_a_failed_port_reset_sets_the_timeouts_back(bus):
    bus("master=1;fault=reset-error")
    with kt47.Master(timeout_ms=1500) as master:
        with pytest.raises(kt47.CommunicationError, match="reset on the master failed: FT_ResetPort failed"):
            master.reset()
        assert master.timeout_ms == 1500
