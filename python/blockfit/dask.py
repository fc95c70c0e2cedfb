"""Training, scoring and summing on a Dask cluster.

The examples live on the workers in partitions, contiguous ranges of the
examples in order; only the model ``w``, each partition's change of the
duals' sum ``v``, and a few numbers per partition travel each round. The
rounds are those of ``blockfit.train(..., partitions=sizes)``: the same
bits for the same partitions, seed and options, whatever runs them.

A worker lost during training costs time, not the result: its partitions
are loaded again (or sent again, for :func:`scatter`) and their rounds
recomputed by Dask from the data and the models that went out, with the
same bits.

Needs Dask's distributed scheduler (Debian: ``python3-distributed``)::

    from dask.distributed import Client
    import blockfit.dask
    client = Client("tcp://scheduler:8786")          # or Client() for a local cluster
    data = blockfit.dask.load(client, read_part, ["part-0.npz", "part-1.npz"])
    w, info = blockfit.dask.train(data, 1.0)
    s = blockfit.dask.score(w, data)
"""
from __future__ import annotations

import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _calls, _host
from ._compact import Compact
from ._errors import refuse

__all__ = ["Data", "load", "scatter", "train", "score", "featsum"]



class _Part:
    """One partition's examples where a worker holds them: X as a Compact
    or a padded float32 array, targets b, identifiers ids (R, n); and,
    once a run has checked them with its options, the library's
    Partition of them (made again where the part is unpickled)."""

    def __init__(self, X: Any, b: Any, ids: Any, weights: Any = None):
        if _calls._is_sparse(X):
            rows = X.shape[0]
            X = _calls.pack(X, compact=True, round=True, _call="train")
            X = Compact(X.data, X.starts, rows)
        self.X = X
        self.b = _calls._option(b)
        ids = _calls._option(ids)
        if isinstance(ids, np.ndarray) and ids.ndim == 1:
            ids = ids.reshape(1, -1)
        self.ids = ids
        self.weights = _calls._option(weights)
        self._bound: Optional[Tuple[Any, Any]] = None

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "_bound"}

    def __setstate__(self, state):
        self.__dict__.update(state, _bound=None)

    def bound(self, beta: float, opts: Dict[str, Any], alpha: Any = None) -> Any:
        """The Partition of these examples under a run's options, checked
        as train checks its own (a warm start's alpha checked, not kept)."""
        key = (beta, tuple((k, _fingerprint(opts[k])) for k in sorted(opts)))
        if alpha is None and self._bound is not None and self._bound[0] == key:
            return self._bound[1]
        data, starts = _calls._matrix_arrays(_calls._features(self.X, "train")[0], "train")
        made = _calls._direct("train", _host.Partition, data, starts, self.b, self.ids, _calls._option(beta),
                              dim=opts["dim"], P=opts["P"], seed=opts["seed"], shrinking=opts["shrinking"],
                              alpha=alpha, loss=opts["loss"], weights=self.weights)
        self._bound = (key, made)
        return made

    def shape(self) -> Tuple[int, int]:
        """(features, examples)."""
        if isinstance(self.X, Compact):
            return self.X.n_features, self.X.n_examples
        if isinstance(self.X, np.ndarray) and self.X.ndim == 2:
            return int(_calls.unpack(self.X).shape[0]), self.X.shape[1]
        refuse("blockfit:train:badFeatures",
               "A partition's X must be a SciPy sparse matrix (features x examples), a blockfit.Compact, or a "
               "float32 NumPy array of packed columns in Fortran order.")


def _fingerprint(value: Any) -> Any:
    """An option's value as a key: an array by its type, shape and bytes."""
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    return value


class _State:
    """A partition's state between rounds, and what its last call made:
    ``step``, its last round's change of the duals, is taken (at the scale
    the driver found) by the next round or sum."""

    def __init__(self, alpha, active, shrunk, count, q, group_of, groups, step=None):
        self.alpha, self.active, self.shrunk, self.count = alpha, active, shrunk, count
        self.q, self.group_of, self.groups = q, group_of, groups
        self.step = step
        self.reply: Any = None

    def nbytes(self) -> int:
        return sum(a.nbytes for a in (self.alpha, self.active, self.shrunk, self.q, self.group_of, self.step)
                   if a is not None)

    def layout(self) -> Dict[str, Any]:
        return {"q": self.q, "group_of": self.group_of, "groups": self.groups}


# tasks: run on the worker that holds the partition

def _load(loader: Callable[[Any], Tuple[Any, Any, Any]], source: Any) -> _Part:
    made = loader(source)
    if not (isinstance(made, (tuple, list)) and len(made) in (3, 4)):
        refuse("blockfit:train:badLoader", f"loader(source) must return (X, b, ids) or (X, b, ids, weights); for "
                                           f"{source!r} it returned {type(made).__name__}.")
    return _Part(*made)


def _given(part: Tuple[Any, ...]) -> _Part:
    return _Part(*part)


def _shape(part: _Part) -> Tuple[int, int]:
    return part.shape()


def _start(part: _Part, beta: float, opts: Dict[str, Any], alpha: Optional[np.ndarray]) -> _State:
    # a warm start is checked as train checks its own (its entries named within the partition)
    q, group_of, groups = part.bound(beta, opts, alpha).layout()
    n = q.size
    a = np.zeros(n) if alpha is None else np.array(alpha, dtype=np.float64)
    return _State(a, np.arange(1, n + 1, dtype=np.int32), np.zeros(n, np.uint8), n, q, group_of, groups)


def _round(part: _Part, state: _State, beta: float, opts: Dict[str, Any], gamma: Optional[float], w: np.ndarray,
           sigma: float, k: int, round_: int, bring: int) -> _State:
    alpha, active, shrunk, count, visits, u, step, gain, spread, diagonal, most, least = part.bound(beta, opts).round(
        k=k, round=round_, bring=bring, sigma=sigma, w=w, alpha=state.alpha, active=state.active,
        shrunk=state.shrunk, count=state.count, step=state.step, gamma=0.0 if gamma is None else gamma,
        **state.layout())
    out = _State(alpha, active, shrunk, count, state.q, state.group_of, state.groups, step)
    out.reply = (u, visits, count, (gain, spread, diagonal, most, least))
    return out


def _sum(part: _Part, state: _State, beta: float, opts: Dict[str, Any], gamma: Optional[float]) -> _State:
    s, alpha = part.bound(beta, opts).sum(alpha=state.alpha, step=state.step, gamma=0.0 if gamma is None else gamma)
    out = _State(alpha, state.active, state.shrunk, state.count, state.q, state.group_of, state.groups)
    out.reply = s
    return out


def _check(part: _Part, state: _State, beta: float, opts: Dict[str, Any], w: np.ndarray) -> _State:
    shrunk, losses, gain = part.bound(beta, opts).check(w=w, alpha=state.alpha, shrunk=state.shrunk,
                                                        count=state.count, **state.layout())
    out = _State(state.alpha, state.active, shrunk, state.count, state.q, state.group_of, state.groups)
    out.reply = (losses, gain)
    return out


def _whole(part: _Part, beta: float, options: Dict[str, Any]):
    return _calls.train(part.X, part.b, part.ids, beta, partitions=1, weights=part.weights, _warn=False, **options)


def _group_keys(part: _Part) -> Tuple[np.ndarray, np.ndarray]:
    """The partition's groups: each group's identifiers (a row) and its
    first example within the partition."""
    n = part.shape()[1]
    ids = np.asarray(part.ids, dtype=np.float64).reshape(-1, n) if n else np.zeros((0, 0))
    if ids.shape[0] == 0:  # no identifiers: one group of every example
        return np.zeros((1 if n else 0, 0)), np.zeros(1 if n else 0, np.int64)
    keys, first = np.unique(ids.T, axis=0, return_index=True)
    return keys, first


def _check_groups_whole(client: Any, parts: List[Any], starts: List[int]) -> None:
    """Refuses, as train(partitions=sizes) does, a group with examples in
    two partitions."""
    if len(parts) < 2:
        return
    seen = set()
    for (keys, first), start in zip(client.gather(_each(client, _group_keys, parts)), starts):
        rows = [tuple(r) for r in keys.tolist()]
        split = [int(f) for r, f in zip(rows, first) if r in seen]
        if split:
            refuse("blockfit:train:groupSplit", f"partitions must keep each group whole; the group of example "
                                                f"{start + min(split)} also has examples in an earlier partition.")
        seen.update(rows)


def _reply(state: _State) -> Any:
    return state.reply


def _kept(state: _State) -> _State:
    return state


def _alpha(state: _State) -> np.ndarray:
    return state.alpha


def _score(part: _Part, w: np.ndarray) -> np.ndarray:
    return _calls.score(w, part.X, np.arange(_calls._columns_of(_calls._features(part.X, "train")[0])))


def _featsum(part: _Part, a: np.ndarray, dim: int) -> np.ndarray:
    n = a.size
    return _calls.featsum(part.X, a, np.arange(n), dim)


class Data:
    """Examples in partitions on a Dask cluster (made by :func:`load` or
    :func:`scatter`): ``sizes`` (examples per partition, in order),
    ``n_features`` (the largest feature count among the partitions) and
    ``n_examples``."""

    def __init__(self, client: Any, parts: List[Any]):
        self.client = client
        self.parts = parts
        shapes = client.gather(_each(client, _shape, parts))
        self.sizes = [int(n) for _, n in shapes]
        self.n_features = max([int(f) for f, _ in shapes] + [0])
        self.n_examples = sum(self.sizes)

    def __repr__(self) -> str:
        return f"blockfit.dask.Data({len(self.parts)} partitions, {self.n_examples} examples, " \
               f"{self.n_features} features)"


def load(client: Any, loader: Callable[[Any], Tuple[Any, Any, Any]], sources: Sequence[Any]) -> Data:
    """Loads one partition per source on the workers.

    ``loader(source)`` runs on a worker and returns that partition's
    ``(X, b, ids)`` or ``(X, b, ids, weights)``: X a SciPy sparse matrix
    (features x examples) or a :class:`blockfit.Compact`, b its targets,
    ids its group identifiers, weights its examples' weights (see
    :func:`blockfit.train`; a partition without them weighs each example 1). The data stay on the workers; a worker
    lost later loads its partitions again. Partition k holds the examples
    after those of partitions 0 to k - 1.
    """
    return Data(client, _each(client, _load, [loader] * len(sources), list(sources)))


def scatter(client: Any, parts: Sequence[Tuple[Any, Any, Any]]) -> Data:
    """Sends partitions held here, each ``(X, b, ids)`` or ``(X, b, ids, weights)`` as for :func:`load`,
    to the workers. Each goes out once with the task that keeps it, so a
    lost worker is sent its partitions again."""
    return Data(client, _each(client, _given, [tuple(p) for p in parts]))


def _each(client: Any, task: Callable, *columns: Sequence[Any]) -> List[Any]:
    """task over the partitions, column k of each argument to partition k's
    task. (Dask reads the source of the function that submits, to show
    it; this one is short.)"""
    return client.map(task, *columns, pure=False)


def _project(v: np.ndarray, P: Optional[np.ndarray]) -> np.ndarray:
    """Pi(v): the weights listed in P (from 0) kept at 0 or above."""
    if P is None or P.size == 0:
        return v
    w = v.copy()
    for i in P:  # in P's order, as every runner of the rounds does it
        if w[i] < 0:
            w[i] = 0.0
    return w


def train(data: Data, beta: float, *, P: Any = None, passes: int = 1000, tol: float = 1e-3, seed: int = 0,
          seconds: Optional[float] = None, shrinking: bool = True, dim: Optional[int] = None,
          alpha: Any = None, loss: str = "hinge", verbose: bool = False,
          callback: Optional[Callable[[dict], Any]] = None) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Trains on the partitions of ``data``, one task per partition per round.

    The options and ``info`` are those of :func:`blockfit.train`; the
    result has the bits of ``blockfit.train(X, b, ids, beta,
    partitions=data.sizes, ...)`` on the same examples in one process.
    ``dim`` defaults to ``data.n_features``. A warm start's ``alpha`` is
    checked on each partition (a refusal names the entry within it).
    Partitions of no examples take no part: the sizes are those left.
    One partition is the solver on its own, run in one task on its
    worker; its checks reach ``verbose`` and ``callback`` when it ends.
    A group split across partitions, and what ``train`` would refuse, is
    refused with its identifier; a run that stops short of ``tol`` warns
    with :class:`blockfit.ConvergenceWarning`.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, blockfit, blockfit.dask
    >>> from dask.distributed import Client, LocalCluster
    >>> cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False)
    >>> client = Client(cluster)
    >>> F = sp.csc_matrix(np.array([[2.0, 1.0, -2.0, -1.0], [0.0, 1.0, 0.0, -1.0]]))
    >>> parts = [(F[:, :2], np.ones(2), np.arange(2)), (-F[:, 2:], np.ones(2), np.arange(2, 4))]
    >>> data = blockfit.dask.scatter(client, parts)
    >>> w, info = blockfit.dask.train(data, 10.0, tol=1e-9)
    >>> np.round(w, 3).tolist(), info["converged"]
    ([0.5, 0.5], True)
    >>> client.close(); cluster.close()
    """
    _calls._check_callback(callback, "train")
    # partitions of no examples take no part (as partitions=sizes takes none)
    kept = [k for k, n in enumerate(data.sizes) if n > 0]
    client, K, N = data.client, len(kept), data.n_examples
    dim = data.n_features if dim is None else dim
    opts = {"dim": _calls._option(dim), "P": _calls._one_based(P), "seed": _calls._option(seed),
            "shrinking": _calls._option(shrinking), "loss": loss}
    # the options checked here first, on a partition of no examples, as each partition checks them
    # (a warm start's values too; its length and feasibility below and on each partition)
    warm = None if alpha is None else _calls._option(alpha)
    empty = _Part(Compact(np.zeros(0, np.float32), np.zeros(1, np.int64)), np.zeros(0), np.zeros((1, 0)))
    _calls._direct("train", _host.train, *_calls._matrix_arrays(_calls._features(empty.X, "train")[0], "train"),
                   empty.b, empty.ids, _calls._option(beta), dim=opts["dim"], P=opts["P"],
                   passes=_calls._option(passes), tol=_calls._option(tol), seconds=_calls._option(seconds),
                   shrinking=opts["shrinking"], seed=opts["seed"], verbose=_calls._option(verbose),
                   alpha=warm if warm is not None and warm.dtype.kind not in "biuf" else None, partitions=None,
                   loss=loss, weights=None, progress=None)
    # the run's schedule of checks and its stop: the library's driver, as every runner's
    driver = _calls._direct("train", _host.Driver, N, passes=_calls._option(passes), tol=_calls._option(tol),
                            seconds=_calls._option(seconds))
    tol_f, beta_f = float(tol), float(beta)
    P_idx = None if P is None else np.asarray(P, dtype=np.int64).reshape(-1)
    starts = np.cumsum([0] + data.sizes)
    warm = None if warm is None else warm.astype(np.float64).reshape(-1)
    if warm is not None and warm.size != N:
        refuse("blockfit:train:badStart", f"A warm start needs alpha of {N} elements; it has {warm.size}.")
    parts = [data.parts[k] for k in kept]
    _check_groups_whole(client, parts, [int(starts[k]) for k in kept])
    if K == 1:  # the solver on its own, as partitions=[N] runs it: one task
        options = dict(P=P, passes=passes, tol=tol, seed=seed, seconds=seconds, shrinking=shrinking, dim=dim,
                       alpha=warm, loss=loss)
        w, info = client.submit(_whole, parts[0], beta_f, options, pure=False).result()
        progress = _calls._Progress(tol_f, bool(verbose), callback, None, "dask")
        try:
            for c in info["checks"]:  # each check's record, as the rounds would have shown it
                progress({"pass": int(c["pass"]), "seconds": float(c["seconds"]),
                          "active": int(info["active"][c["pass"] - 1]), "checked": True, "primal": float(c["primal"]),
                          "dual": float(c["dual"]), "gap": float(c["gap"])})
        finally:
            progress.close()
        _calls._warn_short(info, tol_f, "blockfit.dask.train")
        return w, info
    _calls._direct("train", _host.check_partitions, loss, K)
    same = lambda value: [value] * K  # noqa: E731 (one argument for every partition)
    states = _each(client, _start, parts, same(beta_f), same(opts),
                   [None if warm is None else warm[starts[k]:starts[k + 1]] for k in kept])

    progress = _calls._Progress(tol_f, bool(verbose), callback, None, "dask")
    try:
        w, info = _rounds(client, parts, states, same, opts, beta_f, P_idx, dim, K, driver, progress)
    finally:
        progress.close()
    _calls._warn_short(info, tol_f, "blockfit.dask.train")
    return w, info


# Dask keeps every task a held result came from, to compute it again if a
# worker is lost: the scheduler would keep every round's model, its memory
# growing with the rounds. So once the models sent since the states were
# last copied pass this many bytes (or twice the states', when more), the
# states are copied into new tasks that hold them, and the rounds behind
# them are let go.
_LINEAGE_BYTES = 16 << 20


def _lineage_limit(kept: int) -> int:
    """The models' bytes after which states of `kept` bytes are copied."""
    return max(_LINEAGE_BYTES, 2 * kept)


def _rounds(client, parts, states, same, opts, beta_f, P_idx, dim, K, driver, progress):
    """The rounds of train, as solve_partitioned makes them."""
    lineage, kept = 0, 0

    def model(w):
        """w for every partition's task (each task holds a copy)."""
        nonlocal lineage
        lineage += K * w.nbytes
        return same(w)

    def cut(states):
        """The states as new tasks that hold them, once the rounds behind them hold enough."""
        nonlocal lineage, kept
        if lineage < _lineage_limit(kept):
            return states
        held = client.gather(states)
        lineage, kept = 0, sum(s.nbytes() for s in held)
        return _each(client, _kept, held)

    def exact(states, gamma):
        """The partitions' steps taken, v from their exact sums, w = Pi(v)."""
        states = _each(client, _sum, parts, states, same(beta_f), same(opts), same(gamma))
        v = np.zeros(dim)
        for s in client.gather(_each(client, _reply, states)):
            v += s
        return states, v, _project(v, P_idx)

    began = time.perf_counter()
    states, v, w = exact(states, None)
    bring, records = 0, []
    sigma, gamma = 1.0, None  # gamma: the scale of the steps the partitions have yet to take
    for round_ in range(1, driver.passes + 1):
        states = _each(client, _round, parts, cut(states), same(beta_f), same(opts), same(gamma), model(w),
                       same(sigma), range(K), same(round_), same(bring))
        replies = client.gather(_each(client, _reply, states))
        bring = 0
        visits = active = 0
        for _, made, count, _ in replies:
            visits += made
            active += count
        # the summed step at the line search's scale (the library's arithmetic, as every runner's)
        moved = np.array([r[3] for r in replies]).reshape(-1, 5)
        v, gamma, sigma = _host.aggregate(changes=np.concatenate([r[0] for r in replies] or [np.zeros(0)]),
                                          gain=moved[:, 0].copy(), spread=moved[:, 1].copy(),
                                          diagonal=moved[:, 2].copy(), sigma=sigma, w=w, v=v)
        w = _project(v, P_idx)
        due = driver.round_done(round=round_, visits=visits, active=active, elapsed=time.perf_counter() - began,
                                most=moved[:, 3].copy(), least=moved[:, 4].copy())
        stops = False
        if due:
            states, v, w = exact(states, gamma)
            gamma = None
            checks = _each(client, _check, parts, states, same(beta_f), same(opts), model(w))
            terms = client.gather(_each(client, _reply, checks))
            states = checks
            bring, stops = driver.judge(losses=np.array([t[0] for t in terms]), gain=np.array([t[1] for t in terms]),
                                        w=w, beta=beta_f)
        record = driver.record  # the round's record, as blockfit.train's progress reads a pass's
        record["seconds"] = time.perf_counter() - began
        records.append(tuple(record[name] for name in _RECORD_FIELDS))
        progress(record)
        if stops:
            break
    alpha_out = np.concatenate(client.gather(_each(client, _alpha, states)) or [np.zeros(0)])
    return w.copy(), _calls._train_info(np.array(records, dtype=_RECORD_DTYPE), alpha_out, driver.stop)


# a pass's record, as blockfit.train's records hold it
_RECORD_FIELDS = ("pass", "seconds", "active", "checked", "primal", "dual", "gap")
_RECORD_DTYPE = np.dtype([("pass", np.int64), ("seconds", np.float64), ("active", np.int64), ("checked", np.bool_),
                          ("primal", np.float64), ("dual", np.float64), ("gap", np.float64)])


def score(w: Any, data: Data) -> np.ndarray:
    """Every example's score ``w . x_e``, in partition order: the bits of
    :func:`blockfit.score` over all the examples in one process."""
    w = _calls._real(w, "w", "score").reshape(-1)
    client = data.client
    parts = client.gather(_each(client, _score, data.parts, [w] * len(data.parts)))
    return np.concatenate(parts) if parts else np.zeros(0)


def featsum(data: Data, a: Any, dim: int) -> np.ndarray:
    """``sum_e a[e] x_e`` over every example (length dim): each partition's
    :func:`blockfit.featsum` on its examples, added in partition order (the
    bits of one featsum when there is one partition)."""
    # a and dim checked as featsum checks them, on no columns
    dim = _calls.featsum(Compact(np.zeros(0, np.float32), np.zeros(1, np.int64)), a, np.zeros(0, np.int64), dim).size
    a = _calls._real(a, "a", "featsum").reshape(-1)
    if a.size < data.n_examples:
        refuse("blockfit:featsum:tooFewCoefficients",
               f"a has {a.size} coefficients, but the data have {data.n_examples} examples.")
    client, K = data.client, len(data.parts)
    starts = np.cumsum([0] + data.sizes)
    parts = client.gather(_each(client, _featsum, data.parts, [a[starts[k]:starts[k + 1]] for k in range(K)],
                                [dim] * K))
    total = np.zeros(dim)
    for s in parts:
        total += s
    return total
