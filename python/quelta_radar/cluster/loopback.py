"""A new Ray on this machine that listens on 127.0.0.1 only.

Ray reads ``_node_ip_address="127.0.0.1"`` as "this machine", puts the
address other machines reach it at in its place, and its servers then
listen on every interface. It keeps to the loopback address only where it
has multi-machine clusters switched off (its default on desktop systems);
``init_loopback_ray`` switches them off for the one ``ray.init`` it makes,
so the GCS, the raylet and the workers listen on 127.0.0.1 and nothing
else. Needs Ray: ``pip install 'quelta_radar[cluster]'``.
"""
from __future__ import annotations

from typing import Any

__all__ = ["init_loopback_ray"]


def init_loopback_ray(**options: Any) -> None:
    """``ray.init`` of a new Ray of this process's own (address "local":
    never a cluster another process started) bound to 127.0.0.1."""
    import ray
    from ray._private import ray_constants

    saved = getattr(ray_constants, "ENABLE_RAY_CLUSTER", None)
    ray_constants.ENABLE_RAY_CLUSTER = False
    try:
        ray.init(address="local", _node_ip_address="127.0.0.1", **options)
    finally:
        if saved is None:
            del ray_constants.ENABLE_RAY_CLUSTER
        else:
            ray_constants.ENABLE_RAY_CLUSTER = saved
