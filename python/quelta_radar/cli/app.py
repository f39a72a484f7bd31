"""The top level of the command line: the subcommands, the parser that
dispatches to them and the exit status.

Every subcommand is one module of this package that defines
``NAME``, ``SYNOPSIS`` and ``SUMMARY`` (its line in the overview of
``--help``), ``HELP`` (its line in the list of subcommands), ``DESCRIPTION``
(its own ``--help`` text), ``add_arguments(parser)`` and ``run(args) ->
exit status``. Adding a subcommand is writing that module and listing it in
:data:`SUBCOMMANDS`.

Exit status: 0 on success (also when the reader of the output went away,
as ``| head`` does), 1 when the radar refused some input (bad lines of a
replay, a refused scan batch), 2 when the run could not be done (bad
arguments, a spec the radar refuses, a file that cannot be read or
written), 130 after Ctrl-C.
"""
from __future__ import annotations

import argparse
import os
import sys
import textwrap
from collections.abc import Callable, Sequence
from types import ModuleType

from . import evaluate, fetch, import_csv, live, notify, replay, sample, scan, serve, spec, tune, watch
from .common import PROG, CliError

__all__ = ["SUBCOMMANDS", "build_parser", "main"]

# The subcommands in the order of --help.
SUBCOMMANDS: tuple[ModuleType, ...] = (
    replay,
    watch,
    evaluate,
    tune,
    serve,
    scan,
    sample,
    live,
    notify,
    fetch,
    import_csv,
    spec,
)

_INTRO = "Watch derivatives markets with the quelta radar from the command line."
_OUTRO = """\
Without --spec a built-in spec with all five signals is used (tuned for
minute snapshots such as those of `sample`). Run `quelta-radar SUBCOMMAND -h`
for the options of each subcommand.

Exit status: 0 success; 1 some input was refused by the radar (bad lines are
reported on stderr); 2 bad arguments, bad spec or unreadable file."""


def _overview() -> str:
    """The subcommands, once each: the synopsis, then the summary aligned
    in one column after the longest synopsis."""
    width = max(len(module.SYNOPSIS) for module in SUBCOMMANDS) + 4
    entries = []
    for module in SUBCOMMANDS:
        text = textwrap.fill(" ".join(module.SUMMARY.split()), 79, initial_indent=" " * width,
                             subsequent_indent=" " * width)
        entries.append(f"  {module.SYNOPSIS}".ljust(width) + text[width:])
    return "\n\n".join([_INTRO, "Subcommands:\n" + "\n".join(entries), _OUTRO])


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=_overview(),
                                     usage=f"{PROG} [-h] [--version] SUBCOMMAND ...",
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="store_true", help="print the radar's version and exit")
    # The overview above lists the subcommands: no second list of them.
    sub = parser.add_subparsers(dest="command", metavar="SUBCOMMAND", help=argparse.SUPPRESS)
    for module in SUBCOMMANDS:
        command = sub.add_parser(module.NAME, prog=f"{PROG} {module.NAME}", help=module.HELP,
                                 description=module.DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(command)
        command.set_defaults(run=module.run)
    return parser


def _version() -> int:
    from .. import Radar

    print(Radar.version())
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    # The same bytes on every system: UTF-8 and "\n" line ends whatever the
    # locale's code page (a pipe on Windows would get cp1252 and "\r\n");
    # odd symbols must not end a run.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(encoding="utf-8", errors="backslashreplace", newline="\n")
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.version:
            return _version()
        if args.command is None:
            parser.print_help()
            return 2
        run: Callable[[argparse.Namespace], int] = args.run
        return run(args)
    except CliError as err:
        sys.stdout.flush()
        print(f"{PROG}: {err}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of our output went away (e.g. `| head`): it has what it
        # wanted, so stop quietly and successfully.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
