"""Calls to shard actors, awaited in shard order, with a shard's failure named in the error.

A shard's own error (a ValueError for a bad argument, say) is raised as the single store raises
it: the same exception type and message, without Ray's wrapping. An actor that cannot be reached
(dead, restarting beyond its budget, on a lost node or bound to one, or silent past the timeout)
raises ShardUnavailableError naming the shard; with `partial=True` such shards are skipped
instead and returned as the missing ones.
"""

from __future__ import annotations

from typing import Any, Optional

import ray
from ray.exceptions import ActorUnschedulableError, GetTimeoutError, RayActorError, RayTaskError

# A dead actor (or one on a lost node), a silent one past the timeout, and one bound to a node
# that has left the cluster, so that Ray cannot start it again.
UNREACHABLE = (RayActorError, GetTimeoutError, ActorUnschedulableError)


class ShardUnavailableError(RuntimeError):
    """A call needed a shard whose actor cannot be reached; `shard` is its number."""

    def __init__(self, shard: int, reason: str):
        super().__init__(f"Shard {shard} is unavailable: {reason}")
        self.shard = shard


def await_one(shard: int, ref: ray.ObjectRef, timeout: Optional[float]) -> Any:
    try:
        return ray.get(ref, timeout=timeout)
    except RayTaskError as error:
        raise error.cause from None
    except UNREACHABLE as error:
        raise ShardUnavailableError(shard, type(error).__name__) from error


def await_all(
    refs: dict[int, ray.ObjectRef], timeout: Optional[float], partial: bool = False
) -> tuple[dict[int, Any], list[int]]:
    """The results of calls already submitted, by shard, and the shards skipped as unavailable.

    Every call is awaited before any error is raised, so no shard is still busy with this call
    when the caller moves on; the first error in shard order is the one raised.
    """
    results: dict[int, Any] = {}
    missing: list[int] = []
    first_error: Optional[BaseException] = None
    for shard in sorted(refs):
        try:
            results[shard] = await_one(shard, refs[shard], timeout)
        except ShardUnavailableError as error:
            if partial:
                missing.append(shard)
            elif first_error is None:
                first_error = error
        except Exception as error:  # the shard's own error, re-raised below as the store's
            if first_error is None:
                first_error = error
    if first_error is not None:
        raise first_error
    return results, missing
