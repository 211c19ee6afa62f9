"""Which Ray node serves each shard: the node whose disk holds it, recorded beside the shard map.

A shard's records are on the disk of the node its actor first ran on, so its actor must always
run there: an actor started (or restarted by Ray) on another node would open an empty shard. Each
actor is therefore created with a hard node affinity, which Ray keeps when it restarts the actor;
if that node is gone the actor fails instead of moving.

{path}/shard_nodes.json records, per shard, the node's Ray id and its address. Ray gives a node a
new id each time it starts, so at an open a shard goes to, in order:
1. the live node with the recorded id;
2. else the only live node with the recorded address (the same machine, restarted);
3. else this process's node, when the shard's directory is on this machine's disk (a local Ray
   restarted under another address, or a file system every node shares);
4. else the shard is unavailable: ShardUnavailableError names it and its node.
A shard without a record (a new database, or one created before nodes were recorded) goes to this
process's node when its directory is here or when the cluster has one node; otherwise a probe task
with the shard's own placement options (custom resources, say; spread over the nodes by default)
picks the node. The file is rewritten whenever a shard's node changes.
"""

from __future__ import annotations

import json
import os
from typing import Any, Optional

import ray

from .shard_calls import ShardUnavailableError
from .shard_map import shard_path, write_json

NODES_FILE = "shard_nodes.json"
NODES_FORMAT_VERSION = 1
# The options of a Ray actor that decide where it may run; a probe task takes the same.
PLACEMENT_OPTIONS = ("num_cpus", "num_gpus", "memory", "resources", "accelerator_type",
                     "scheduling_strategy")

Record = dict[str, str]


def place_shards(path: str, options: list[dict[str, Any]]) -> list[str]:
    """The node id that serves each shard (one per entry of `options`), recording any change."""
    records = load_records(path, len(options))
    alive = {node["NodeID"]: node["NodeManagerAddress"] for node in ray.nodes() if node["Alive"]}
    here = ray.get_runtime_context().get_node_id()
    nodes: list[Optional[str]] = []
    for shard, record in enumerate(records):
        local = os.path.isdir(shard_path(path, shard))
        if record is not None:
            nodes.append(recorded_node(shard, record, alive, here if local else None))
        else:
            nodes.append(here if local or len(alive) == 1 else None)
    unplaced = [shard for shard, node in enumerate(nodes) if node is None]
    for shard, node in zip(unplaced, probe_nodes([options[shard] for shard in unplaced])):
        nodes[shard] = node
    placed = [{"node_id": node, "address": alive.get(node, "")} for node in nodes]
    if placed != records:
        write_json(os.path.join(path, NODES_FILE),
                   {"format_version": NODES_FORMAT_VERSION, "nodes": placed})
    return nodes  # type: ignore[return-value]


def recorded_node(shard: int, record: Record, alive: dict[str, str], local: Optional[str]) -> str:
    if record["node_id"] in alive:
        return record["node_id"]
    same_address = [node for node, address in alive.items() if address == record["address"]]
    if len(same_address) == 1:
        return same_address[0]
    if local is not None:
        return local
    raise ShardUnavailableError(
        shard, f"the node that holds it ({record['address']}) is not in the Ray cluster"
    )


def load_records(path: str, shard_count: int) -> list[Optional[Record]]:
    """The recorded node of every shard, None for a shard without one."""
    try:
        with open(os.path.join(path, NODES_FILE), encoding="utf-8") as source:
            stored = json.load(source)
    except FileNotFoundError:
        return [None] * shard_count
    records = list(stored.get("nodes", []))[:shard_count]
    return records + [None] * (shard_count - len(records))


def node_of_this_task() -> str:
    return ray.get_runtime_context().get_node_id()


def probe_nodes(options: list[dict[str, Any]]) -> list[str]:
    """The node Ray picks for a task with each of these placement options, submitted together."""
    probe = ray.remote(node_of_this_task)
    refs = []
    for shard_options in options:
        placement = {key: shard_options[key] for key in PLACEMENT_OPTIONS if key in shard_options}
        placement.setdefault("scheduling_strategy", "SPREAD")
        refs.append(probe.options(**placement).remote())
    return ray.get(refs)
