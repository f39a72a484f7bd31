"""The batch scanner (`quelta_radar._batch_scan`): the events of a large accepted
"feed_batch" read in one pass, for the monitor."""

__all__ = ["scan_flat_batch"]

def scan_flat_batch(
    text: str, start: int, end: int, capacity: int, /
) -> tuple[int, int, int, int, str, list[tuple[int, str]], list[tuple[int, str]], tuple[int, str] | None] | None:
    """The events of text[start:end], the inside of an accepted "feed_batch" array,
    read in one pass when each is a flat object with one known "kind" and one
    whole-number "ts" and no escape, bracket or brace inside a string: the count of
    each kind (derivatives, orderbook, liquidation), the newest ts and the kind of
    the first event that carries it, the (ts, text) of the last `capacity`
    derivatives and liquidation events (oldest first) and of the last order book
    (or None). None for an empty list and for any other text."""
