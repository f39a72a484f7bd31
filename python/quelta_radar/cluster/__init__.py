"""One radar sharded by symbol over Ray actors, answering exactly like one handle.

``ShardedRadar(spec_json, shards=N)`` (in ``sharded``) spreads the symbols of
one radar over N Ray actors, each a ``RadarShard`` (in ``shard``) owning one
``Radar`` with the same spec; ``text`` reads just enough of command and
response texts to route and merge them. Needs Ray:
``pip install 'quelta_radar[cluster]'``.
"""
from .sharded import ShardedRadar, ShardLostError, shard_of

__all__ = ["ShardedRadar", "ShardLostError", "shard_of"]
