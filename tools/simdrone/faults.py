"""Misbehaviour of the simulated drone: what happens to the frames it sends, and when it hangs up."""

import random
from dataclasses import dataclass, field, fields


@dataclass
class Faults:
    """One set of faults. Every fault applies to outgoing frames that match `kinds` and `transport`.

    drop / duplicate / corrupt: probability per frame; the *_next counters hit the next N frames
    for certain (and count down). delay: seconds before the frame goes out (others overtake it).
    corrupt_at: byte offsets XORed with 0xFF (negative offsets count from the end); offset 0
    spoils the start marker so a reader has to resynchronise.
    split: offsets at which a frame is cut into separate TCP writes, split_pause seconds apart.
    ahead: bytes sent at once on the frame's transport when a frame is decided, ahead of it (the
    frame itself after its delay): a crafted run that a reader meets before the reply.
    silent: nothing goes out at all. spoof: UDP frames leave from the spoofing address.
    close_on: received message kinds (or True for any) that make the drone hang up the TCP
    connection instead of handling them; fires once, at the close_after-th such message (by
    UDP or TCP: a drone that hangs up mid-flight while its stick frames still arrive).
    """
    drop: float = 0.0
    drop_next: int = 0
    duplicate: float = 0.0
    duplicate_next: int = 0
    corrupt: float = 0.0
    corrupt_next: int = 0
    corrupt_at: tuple = (0,)
    delay: float = 0.0
    split: tuple = ()
    split_pause: float = 0.02
    ahead: bytes = b""
    silent: bool = False
    spoof: bool = False
    close_on: object = None
    close_after: int = 1
    kinds: frozenset = None
    transport: str = None
    seed: int = None
    rng: random.Random = field(default=None, repr=False, compare=False)

    def __post_init__(self):
        for name in ("drop", "duplicate", "corrupt"):
            p = getattr(self, name)
            if not 0.0 <= p <= 1.0:
                raise ValueError(f"{name} must be a probability, got {p!r}")
        if self.close_after < 1:
            raise ValueError("close_after must be at least 1")
        for name in ("drop_next", "duplicate_next", "corrupt_next"):
            if getattr(self, name) < 0:
                raise ValueError(f"{name} must not be negative")
        if self.delay < 0 or self.split_pause < 0:
            raise ValueError("delays must not be negative")
        if self.transport not in (None, "tcp", "udp"):
            raise ValueError(f"transport must be 'tcp', 'udp' or None, got {self.transport!r}")
        if isinstance(self.kinds, str):
            self.kinds = frozenset((self.kinds,))
        elif self.kinds is not None:
            self.kinds = frozenset(self.kinds)
        if isinstance(self.close_on, str):
            self.close_on = frozenset((self.close_on,))
        elif self.close_on not in (None, True, False):
            self.close_on = frozenset(self.close_on)
        self.ahead = bytes(self.ahead)
        self.corrupt_at = tuple(int(o) for o in self.corrupt_at)
        self.split = tuple(sorted({int(o) for o in self.split}))
        if any(o <= 0 for o in self.split):
            raise ValueError("split offsets must be positive")
        if self.rng is None:
            self.rng = random.Random(self.seed)

    @classmethod
    def names(cls):
        return [f.name for f in fields(cls) if f.name != "rng"]

    def matches(self, kind, transport):
        return (self.kinds is None or kind in self.kinds) and (self.transport is None or self.transport == transport)

    def _hit(self, prob, counter):
        n = getattr(self, counter)
        if n > 0:
            setattr(self, counter, n - 1)
            return True
        return prob > 0.0 and self.rng.random() < prob

    def decide(self, kind, transport, frame):
        """The fate of one outgoing frame: (reason_dropped or None, frame to send, copies, delay, split)."""
        if not self.matches(kind, transport):
            return None, frame, 1, 0.0, ()
        if self.silent:
            return "silent", frame, 0, 0.0, ()
        if self._hit(self.drop, "drop_next"):
            return "dropped", frame, 0, 0.0, ()
        if self._hit(self.corrupt, "corrupt_next"):
            frame = flip(frame, self.corrupt_at)
        copies = 2 if self._hit(self.duplicate, "duplicate_next") else 1
        return None, frame, copies, self.delay, self.split

    def closes_on(self, kind):
        """True once when a received message of this kind should make the drone hang up."""
        hit = self.close_on is True or (isinstance(self.close_on, frozenset) and kind in self.close_on)
        if hit and self.close_after > 1:
            self.close_after -= 1
            return False
        if hit:
            self.close_on = None
        return hit


def flip(frame, offsets):
    out = bytearray(frame)
    for o in offsets:
        if -len(out) <= o < len(out):
            out[o] ^= 0xFF
    return bytes(out)


def pieces(frame, offsets):
    """The frame cut at the given offsets (offsets past the end are ignored)."""
    cuts = [0] + [o for o in offsets if o < len(frame)] + [len(frame)]
    return [frame[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]
