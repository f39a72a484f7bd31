"""Tuning a spec on recordings: parameter sweeps (grids of variants run
on a local process pool or a Ray cluster, ranked by an evaluation figure)
and scale calibration."""
