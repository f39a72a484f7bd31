"""``python -m quelta_radar.cli``: the ``quelta-radar`` command line."""
import sys

from .app import main

sys.exit(main())
