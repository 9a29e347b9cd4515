import os
import sys

# Tests import the staged build when PYTHONPATH points at one, the installed package otherwise.
# They never reach the drone's real address: anything that could open a socket is given
# 127.0.0.1 explicitly.
os.environ.setdefault("TARVIK_TEST", "1")

import itertools

import pytest


@pytest.fixture(scope="session")
def postgres_server():
    """A PostgreSQL server of its own for the test run (see pgcluster.py); skipped when the
    server package is not installed."""
    import pgcluster

    if pgcluster.server_bin_dir() is None:
        pytest.skip("PostgreSQL server not installed")
    cluster = pgcluster.Cluster()
    try:
        cluster.start()
        yield cluster
    finally:
        cluster.stop()


_schema_numbers = itertools.count(1)


@pytest.fixture
def pg_dsn(postgres_server):
    """A connection string whose tables live in a schema of their own, fresh for each test."""
    name = f"t{next(_schema_numbers)}"
    postgres_server.psql(f"CREATE SCHEMA {name}")
    return postgres_server.dsn(search_path=name)
