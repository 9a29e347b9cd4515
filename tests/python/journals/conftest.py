"""Fixtures of the journals' tests."""
import json

import pytest


@pytest.fixture
def journal_lines():
    """Reads the records of a JSON Lines file (NaN and Infinity accepted); each line ends in one line feed."""
    def read(path):
        text = path.read_text(encoding="ascii")
        assert text == "" or text.endswith("\n")
        return [json.loads(line) for line in text.splitlines()]
    return read


class BadDump:
    """A value whose serialisation fails (its model_dump raises) while its text form works."""
    __slots__ = ()

    def model_dump(self):
        raise RuntimeError("dump failed")

    def __str__(self):
        return "BadDump()"


@pytest.fixture
def bad_dump():
    return BadDump()
