# Commissions the new module on the bench: the next free ID of the rig's range,
# read back, and a CHECK at it. (On the real bus: import kt47.)
import kt47_simulated as kt47

RANGE = range(30, 40)
with kt47.Master(serial="A100") as master:
    taken = {entry.id for entry in master.scan(ids=RANGE)}
    new_id = min(set(RANGE) - taken)
    module = master.module(id=255)  # the new module, as it comes from the factory
    old_id = module.get_id()
    module.set_id(new_id)  # raises unless the module reads back new_id
    master.module(id=new_id).check()
    print(f"module {old_id} is now {new_id}")
