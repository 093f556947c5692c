"""Random queries over small random graphs, each answer beside DuckDB SQL over the stores' own
scans and networkx walks (querygen.py builds both). A fixed set of seeds runs here;
`make fuzz-queries SEEDS=N` runs more and shrinks what it finds."""

from __future__ import annotations

import functools

import pytest

import querygen
from querygen import KnownFault

SEEDS = range(10)

# Faults of the engine that fixes are under way for, as KnownFault(name, reason, shape, how it
# shows). A case whose query has the shape of one may fail (xfail, not strict); the fuzz run counts
# a mismatch under a fault only when it also shows as that fault does. An entry leaves this table
# when its fix lands.
KNOWN_FAULTS: list[KnownFault] = []

_seed_cases = functools.lru_cache(maxsize=None)(querygen.seed_cases)


def _cases():
    for seed in SEEDS:
        _, queries = _seed_cases(seed)
        for n, query in enumerate(queries):
            faults = [fault.reason for fault in KNOWN_FAULTS if fault.shape(query)]
            marks = [pytest.mark.xfail(strict=False, reason="; ".join(faults))] if faults else []
            yield pytest.param(seed, n, marks=marks, id=f"seed{seed}-q{n}")


@pytest.fixture(scope="module")
def worlds(tmp_path_factory):
    """The built graph of each seed, built when a case of that seed first asks for it."""
    built: dict[int, querygen.World] = {}

    def world(seed: int) -> querygen.World:
        if seed not in built:
            recipe, _ = _seed_cases(seed)
            built[seed] = querygen.build(recipe, str(tmp_path_factory.mktemp(f"seed{seed}")))
        return built[seed]
    yield world
    for w in built.values():
        w.close()


@pytest.mark.parametrize(("seed", "n"), list(_cases()))
def test_random_query_matches_oracle(worlds, seed, n):
    recipe, queries = _seed_cases(seed)
    query = queries[n]
    outcome = querygen.run_one(worlds(seed), query)
    assert outcome.status in ("agree", "refused", "skipped"), (
        f"{outcome.kind}: {outcome.detail}\n" + querygen.reproducer(recipe, query, outcome))
