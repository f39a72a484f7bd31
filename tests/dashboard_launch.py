"""Starts the dashboard over the stand-in monitor (until the monitor's
own command line lands): dashboard_launch.py FILE|- [--port N] [--token T]."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from dashboard_standin import StandInMonitor  # noqa: E402
from quelta_radar.dashboard.run import serve  # noqa: E402

SPEC = (Path(__file__).resolve().parent.parent / "examples" / "spec.json").read_text()

parser = argparse.ArgumentParser()
parser.add_argument("file")
parser.add_argument("--port", type=int, default=8765)
parser.add_argument("--token")
parser.add_argument("--speed", type=float)
args = parser.parse_args()
stream = sys.stdin.buffer if args.file == "-" else open(args.file, "rb")
sys.exit(serve(lambda on_check: StandInMonitor(SPEC, on_check=on_check), stream, port=args.port,
               token=args.token, speed=args.speed, source=args.file))
