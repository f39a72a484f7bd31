"""The live dashboard: a read-only web page fed by a monitor's checks.

:class:`~quelta_radar.dashboard.board.Board` turns each check into the
messages the page needs (pure Python); :class:`~quelta_radar.dashboard.hub.Hub`
fans them out to the connected browsers, each with its own bounded queue;
:mod:`~quelta_radar.dashboard.server` is the web server (aiohttp, installed
with the ``dashboard`` extra and imported only there); the page itself is
plain HTML, CSS and JavaScript shipped in ``static/``.
"""
from __future__ import annotations

__all__ = ["MISSING_SERVER", "require_server"]

MISSING_SERVER = "the dashboard needs aiohttp: pip install 'quelta_radar[dashboard]'"


def require_server() -> None:
    """Raises ImportError with one line naming the extra when the web
    server library is missing."""
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        raise ImportError(MISSING_SERVER) from None
