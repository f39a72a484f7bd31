"""Writes a module-definition (.def) file for python3.dll listing the Python
names the extension module's object files import, for dlltool to make an
import library from.

    python3 tools/windows/python3_def.py --nm x86_64-w64-mingw32-nm \
        --include build/windows/python-include --out python3.def OBJECT...

Only names the objects import through __imp_ (the headers declare every
API name dllimport) are listed; names the CPython headers declare with
PyAPI_DATA are marked DATA. The module is compiled with Py_LIMITED_API, so
every name it can see is part of the stable ABI that python3.dll forwards.
"""
from __future__ import annotations

import argparse
import re
import subprocess
from pathlib import Path

DATA_DECLARATION = re.compile(r"PyAPI_DATA\([^)]*\)\s*\**\s*(\w+)")


def imported_names(nm: str, objects: list[str]) -> set[str]:
    listing = subprocess.run([nm, "--undefined-only", "--format=just-symbols", *objects],
                             check=True, capture_output=True, text=True).stdout
    return {line[len("__imp_"):] for line in listing.split() if line.startswith("__imp_Py")
            or line.startswith("__imp__Py")}


def data_names(include: Path) -> set[str]:
    names: set[str] = set()
    for header in include.rglob("*.h"):
        names.update(DATA_DECLARATION.findall(header.read_text(encoding="utf-8", errors="replace")))
    return names


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nm", required=True, help="the target's nm")
    parser.add_argument("--include", required=True, type=Path, help="the CPython headers the objects were built with")
    parser.add_argument("--out", required=True, type=Path, help="the .def file to write")
    parser.add_argument("objects", nargs="+", help="the module's object files")
    args = parser.parse_args()

    names = imported_names(args.nm, args.objects)
    if not names:
        raise SystemExit("no Python names imported: were the objects built against the Python headers?")
    data = data_names(args.include)
    lines = ["LIBRARY python3.dll", "EXPORTS"]
    lines += [f"    {name} DATA" if name in data else f"    {name}" for name in sorted(names)]
    args.out.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"{args.out}: {len(names)} names ({len(names & data)} data)")


if __name__ == "__main__":
    main()
