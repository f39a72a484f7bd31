"""Running the command line in a process of its own, as a user does."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path


def run(*args: str, stdin: bytes | None = None, cwd: Path | None = None,
        prelude: str | None = None) -> subprocess.CompletedProcess:
    """Runs the command line; `prelude` is Python run first in the process."""
    if prelude is None:
        argv = [sys.executable, "-m", "quelta_radar", *args]
    else:
        argv = [sys.executable, "-c",
                f"{prelude}\nimport sys\nfrom quelta_radar.cli import main\nsys.exit(main({list(args)!r}))"]
    proc = subprocess.run(argv, input=stdin if stdin is not None else b"", capture_output=True,
                          cwd=cwd, timeout=120, check=False)
    proc.stdout = proc.stdout.decode("utf-8")
    proc.stderr = proc.stderr.decode("utf-8")
    return proc
