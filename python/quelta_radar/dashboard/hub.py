"""Fan-out of the page's messages to the connected browsers.

Every browser gets its own bounded queue. Publishing never waits: a message
is put into each queue without blocking, and a browser whose queue is full
(it reads too slowly, or has vanished without closing its connection) is
dropped at once: its queue is emptied, its stream is told to end and its
``on_drop`` callback runs (the server aborts the connection there, which
also ends a write that waits on a full socket). The page's event stream
reconnects by itself and starts again from a fresh snapshot, so a dropped
browser loses nothing but time, and the feed is never held up by one.

Runs inside one asyncio event loop: all methods are called from the loop.
"""
from __future__ import annotations

import asyncio
from collections.abc import Callable

__all__ = ["Client", "Hub", "QUEUE_SIZE"]

QUEUE_SIZE = 64  # messages a browser may fall behind before it is dropped


class Client:
    """One connected browser: the messages waiting for it."""

    def __init__(self, queue_size: int, on_drop: Callable[[], None] | None) -> None:
        self._queue: asyncio.Queue[str | None] = asyncio.Queue(queue_size)
        self._on_drop = on_drop
        self.dropped = False

    async def next(self) -> list[str] | None:
        """The messages waiting (at least one, waiting for it if need be),
        oldest first; None once the client has been dropped or the hub closed."""
        first = await self._queue.get()
        if first is None:
            return None
        batch = [first]
        while not self._queue.empty():
            message = self._queue.get_nowait()
            if message is None:
                return None
            batch.append(message)
        return batch

    def _offer(self, message: str) -> bool:
        try:
            self._queue.put_nowait(message)
        except asyncio.QueueFull:
            return False
        return True

    def _end(self) -> None:
        while not self._queue.empty():
            self._queue.get_nowait()
        self._queue.put_nowait(None)


class Hub:
    def __init__(self, queue_size: int = QUEUE_SIZE) -> None:
        if queue_size < 1:
            raise ValueError("queue_size must be at least 1")
        self._queue_size = queue_size
        self._clients: set[Client] = set()
        self.published = 0
        self.dropped = 0

    def __len__(self) -> int:
        return len(self._clients)

    def subscribe(self, on_drop: Callable[[], None] | None = None) -> Client:
        client = Client(self._queue_size, on_drop)
        self._clients.add(client)
        return client

    def unsubscribe(self, client: Client) -> None:
        """Forgets a client whose stream has ended (safe to repeat)."""
        self._clients.discard(client)

    def publish(self, message: str) -> None:
        """Queues a message for every client; drops the clients that are full."""
        self.published += 1
        for client in list(self._clients):
            if not client._offer(message):
                self._drop(client)

    def close(self) -> None:
        """Ends every client's stream (at shutdown)."""
        for client in list(self._clients):
            client._end()
        self._clients.clear()

    def _drop(self, client: Client) -> None:
        self._clients.discard(client)
        self.dropped += 1
        client.dropped = True
        client._end()
        if client._on_drop is not None:
            client._on_drop()
