"""Benchmarks leave nothing behind: the folders they make under the temporary directory go when
they end. Each runs briefly, with TMPDIR pointed at a folder of the test's own."""
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench")

SHORT = ["--calls", "20", "--repeat", "1"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("script", ["facade_overhead_bench.py", "call_journal_values_bench.py"])
def test_a_benchmark_removes_what_it_made(script, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    work = tmp_path / "cwd"
    work.mkdir()
    p = subprocess.run([sys.executable, os.path.join(BENCH, script), *SHORT], cwd=work, capture_output=True,
                       text=True, timeout=100, env=dict(os.environ, TMPDIR=str(tmp)))
    # A missed aim ends with 1; anything that went wrong leaves a traceback.
    assert p.returncode in (0, 1) and "Traceback" not in p.stderr, p.stdout[-2000:] + p.stderr[-2000:]
    assert sorted(os.listdir(tmp)) == []
    assert sorted(os.listdir(work)) == []
