"""The hold registry against a model of its holds, run by test_registry.py in
a fresh interpreter (a fault leaves the process's table unusable): random sequences of
shared and exclusive acquires and releases through several objects over the
same and overlapping memory, resizes that move an owner's memory while it is
held, deletions, and calls whose converters take and give back holds while
the call holds its input.  After every step each live object is probed with
an exclusive acquire, which is granted exactly when the model holds nothing
that conflicts with it, so a stale or missing hold shows at once, and the
table must never become unusable."""

import math

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import vorelkan
from conftest import Registry

GRANTED, REFUSED = 0, -1


def key_of(array):
    """The bytes an array's elements may cover, as the registry keys them."""
    data = array.__array_interface__["data"][0]
    below = sum((n - 1) * -s for n, s in zip(array.shape, array.strides) if s < 0)
    above = sum((n - 1) * s for n, s in zip(array.shape, array.strides) if s > 0)
    step = math.gcd(*(abs(s) for s in array.strides))
    return data - below, data + above + array.itemsize, data, step, array.itemsize


def conflict(a, b):
    (a_start, a_end, a_data, a_step, a_size), (b_start, b_end, b_data, b_step, b_size) = a, b
    if not (a_start < b_end and b_start < a_end):
        return False
    step = math.gcd(a_step, b_step)
    if step == 0:
        return True
    residue = (a_data - b_data) % step
    return residue == 0 or residue < b_size or step - residue < a_size


VIEWS = {
    "itself": lambda x: x,
    "whole view": lambda x: x[:],
    "middle rows": lambda x: x[1:3],
    "even columns": lambda x: x[:, ::2],
    "odd columns": lambda x: x[:, 1::2],
    "even rows": lambda x: x[::2],
    "reversed": lambda x: x[::-1, ::-1],
    "transposed": lambda x: x.T,
}


PICK = st.integers(0, 2**16)


def picked(items, pick):
    return items[pick % len(items)]


class Hold:
    def __init__(self, owner, exclusive, key):
        self.owner, self.exclusive, self.key = owner, exclusive, key


class RegistryModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.registry = REGISTRY
        self.objects = []      # (array, its owner); the owner of an owner is itself
        # Views whose owner's memory moved, by id, kept alive so that no other
        # object takes their id.
        self.stale = {}
        self.holds = []

    # What the model expects of the table.
    def conflicting(self, key, exclusive_only):
        return any(conflict(hold.key, key) for hold in self.holds if hold.exclusive or not exclusive_only)

    def held_by(self, array):
        return [hold for hold in self.holds if hold.owner is array]

    def acquire(self, array, exclusive):
        key = key_of(array)
        # One object's holds of a kind are on one memory, so that which one
        # a release gives back is known.
        if any(hold.key != key for hold in self.held_by(array) if hold.exclusive == exclusive):
            return
        code = (self.registry.acquire_exclusive if exclusive else self.registry.acquire_shared)(array)
        expected = REFUSED if self.conflicting(key, exclusive_only=not exclusive) else GRANTED
        assert code == expected, (code, expected)
        if code == GRANTED:
            self.holds.append(Hold(array, exclusive, key))

    def release(self, hold):
        (self.registry.release_exclusive if hold.exclusive else self.registry.release_shared)(hold.owner)
        self.holds = [other for other in self.holds if other is not hold]

    @rule(rows=st.integers(2, 6), columns=st.sampled_from([2, 4, 6]))
    def new_owner(self, rows, columns):
        owner = np.ones((rows, columns), np.float32)
        self.objects.append((owner, owner))

    # Objects and holds are picked by index, drawn whatever the state: which
    # acquires are granted depends on where memory lies, and the choices that
    # Hypothesis draws must not.
    @precondition(lambda self: self.objects)
    @rule(pick=PICK, view=st.sampled_from(list(VIEWS)))
    def new_view(self, pick, view):
        _, owner = picked(self.objects, pick)
        if view != "middle rows" or owner.shape[0] > 3:
            self.objects.append((VIEWS[view](owner), owner))

    @precondition(lambda self: self.objects)
    @rule(pick=PICK, exclusive=st.booleans())
    def acquire_through_an_object(self, pick, exclusive):
        self.acquire(picked(self.objects, pick)[0], exclusive)

    @rule(pick=PICK)
    def release_a_hold(self, pick):
        if self.holds:
            self.release(picked(self.holds, pick))

    @precondition(lambda self: self.objects)
    @rule(pick=PICK, rows=st.integers(2, 64))
    def resize_an_owner(self, pick, rows):
        _, owner = picked(self.objects, pick)
        owner.resize((rows, owner.shape[1]), refcheck=False)
        self.stale.update((id(array), array) for array, of in self.objects if of is owner and array is not owner)

    # A hold keeps its object alive, so that no other object takes its address.
    @precondition(lambda self: self.objects)
    @rule(pick=PICK)
    def delete_an_object(self, pick):
        self.objects.pop(pick % len(self.objects))

    @precondition(lambda self: any(id(array) not in self.stale for array, _ in self.objects))
    @rule(pick=PICK, during=st.sampled_from(["nothing", "release", "acquire exclusive"]), other=PICK)
    def call(self, pick, during, other):
        array, owner = picked([entry for entry in self.objects if id(entry[0]) not in self.stale], pick)
        model = self

        class Converter:
            def __index__(self):
                call_hold = Hold(None, False, key_of(array))
                model.holds.append(call_hold)
                try:
                    # Holds on the same memory first: those the call's own
                    # hold could be mistaken for.
                    near = [hold for hold in model.holds[:-1]
                            if any(hold.owner is a and o is owner for a, o in model.objects)]
                    if during == "release" and len(model.holds) > 1:
                        model.release(picked(near or model.holds[:-1], other))
                    elif during == "acquire exclusive":
                        model.acquire(picked(model.objects, other)[0], True)
                finally:
                    model.holds = [hold for hold in model.holds if hold is not call_hold]
                return 2

        refused = self.conflicting(key_of(array), exclusive_only=True)
        try:
            result = vorelkan.cubic_resize(array, Converter(), 2)
        except BaseException as error:
            assert refused and "already held" in str(error), repr(error)
        else:
            assert not refused and result.shape == (2, 2)

    @invariant()
    def the_table_matches_the_model(self):
        for array, _ in self.objects:
            expected = REFUSED if self.conflicting(key_of(array), exclusive_only=False) else GRANTED
            code = self.registry.acquire_exclusive(array)
            assert code == expected, (code, expected)
            if code == GRANTED:
                self.registry.release_exclusive(array)

    def teardown(self):
        for hold in list(self.holds):
            self.release(hold)


def run():
    global REGISTRY
    vorelkan.cubic_resize(np.ones((2, 2), np.float32), 1, 1)   # publishes the registry
    REGISTRY = Registry()
    RegistryModel.TestCase.settings = settings(max_examples=300, stateful_step_count=50, deadline=None,
                                               database=None, suppress_health_check=list(HealthCheck))
    RegistryModel.TestCase().runTest()
