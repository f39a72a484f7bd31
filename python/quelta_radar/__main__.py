"""``python -m quelta_radar``: the ``quelta-radar`` command line."""
import sys

from .cli import main

sys.exit(main())
