"""Starts the simulated drone: python tools/simdrone/run.py --help"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from simdrone.__main__ import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
