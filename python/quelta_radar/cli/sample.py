"""``sample``: writes a synthetic market with planted anomalies."""
from __future__ import annotations

import argparse
import sys

from .. import sample as generator
from .common import CliError, positive_int

__all__ = ["add_arguments", "run"]

NAME = "sample"
SYNOPSIS = "sample"
SUMMARY = "write a synthetic market with planted anomalies"
HELP = SUMMARY
DESCRIPTION = """\
Write a deterministic synthetic market as JSON lines, ready for `replay`:
one derivatives snapshot and one order-book snapshot per symbol and minute,
and occasional liquidations. Most symbols are quiet (Q001-PERP, ...); five
named symbols carry a planted anomaly each, starting at staggered minutes in
the second half of the run:
  OIJUMP-PERP   open interest jumps by a third      (oi_delta)
  FLIP-PERP     funding turns strongly negative     (funding_flip)
  SKEW-PERP     bids outweigh asks seven to one     (book_imbalance)
  CASCADE-PERP  a burst of large liquidations       (liq_cluster)
  DIVERGE-PERP  open interest falls, price rises    (oi_price_divergence)
The same arguments always give the same bytes."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--symbols", type=positive_int, default=20, metavar="N",
                        help="number of symbols, the five planted ones included (at least 5; default 20)")
    parser.add_argument("--minutes", type=positive_int, default=60, metavar="M",
                        help="length of the market in minutes (default 60)")
    parser.add_argument("--seed", type=int, default=7, metavar="S", help="random seed (default 7)")
    parser.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")


def run(args: argparse.Namespace) -> int:
    if args.symbols < len(generator.PLANTED):
        raise CliError(f"--symbols must be at least {len(generator.PLANTED)} "
                       "(the planted anomalies)")
    if args.output is None:
        generator.write(sys.stdout.buffer, args.symbols, args.minutes, args.seed)
        sys.stdout.buffer.flush()
        return 0
    try:
        with open(args.output, "wb") as out:
            generator.write(out, args.symbols, args.minutes, args.seed)
    except OSError as err:
        raise CliError(f"cannot write {args.output}: {err.strerror or err}") from None
    return 0
