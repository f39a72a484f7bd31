"""The ``quelta-radar`` command line (also ``python -m quelta_radar``).

``app`` holds the parser, the list of subcommands and the exit status; each
subcommand is a module of its own (``replay``, ``watch``, ``scan``,
``sample``); the
rest is shared: ``common`` (errors, option types, the spec options),
``inputs`` (reading files and standard input), ``specs`` (the built-in spec
and overrides), ``report`` (tables or response documents on standard
output), ``progress`` and ``plot``.
"""
from .app import build_parser, main

__all__ = ["build_parser", "main"]
