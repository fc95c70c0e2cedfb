"""Training, scoring and summing on a Dask cluster.

The examples live on the workers in partitions, contiguous ranges of the
examples in order; only the model ``w``, each partition's change of the
duals' sum ``v``, and a few numbers per partition travel each round. The
rounds are those of ``blockfit.train(..., partitions=sizes)``: the same
bits for the same partitions, seed and options, whatever runs them.

Each partition's state between rounds stays on its worker, in a keeper
(a Dask actor) that the client calls directly, one trip a call. A worker
lost during training costs time, not the result: its partitions are
loaded again (or sent again, for :func:`scatter`), and each of their
keepers made again from the state the client last copied and the calls
made since, with the same bits.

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
        w, info = _rounds(client, parts, states, opts, beta_f, P_idx, dim, driver, progress)
    finally:
        progress.close()
    _calls._warn_short(info, tol_f, "blockfit.dask.train")
    return w, info


# The client keeps each partition's state as it last copied it, and the
# calls made since, to make a lost keeper again: once the models in those
# calls pass this many bytes (or twice the states', when more), the states
# are copied again and the calls let go.
_LOG_BYTES = 16 << 20


def _log_limit(kept: int) -> int:
    """The calls' models' bytes after which states of `kept` bytes are copied."""
    return max(_LOG_BYTES, 2 * kept)


class _Keeper:
    """Runs on a worker, as a Dask actor: a partition's examples and its
    state between rounds; each call one step of the rounds, the state
    kept here and only the step's reply sent back."""

    def __init__(self, part: _Part, beta: float, opts: Dict[str, Any], state: _State):
        self.part, self.beta, self.opts, self.state = part, beta, opts, state

    def round(self, gamma, w, sigma, round_, bring, k):
        self.state = _round(self.part, self.state, self.beta, self.opts, gamma, w, sigma, k, round_, bring)
        return self.state.reply

    def sum(self, gamma):
        self.state = _sum(self.part, self.state, self.beta, self.opts, gamma)
        return self.state.reply

    def check(self, w):
        self.state = _check(self.part, self.state, self.beta, self.opts, w)
        return self.state.reply

    def check_and_round(self, w, sigma, round_, bring, k):
        """The check at w, then the next round from it: one trip for both
        (the round's bring is known before the check's gap)."""
        return self.check(w), self.round(None, w, sigma, round_, bring, k)

    def held(self) -> _State:
        s = self.state
        return _State(s.alpha, s.active, s.shrunk, s.count, s.q, s.group_of, s.groups, s.step)


class _Lost(Exception):
    """Keeper k's worker is gone."""

    def __init__(self, k: int):
        super().__init__(k)
        self.k = k


# How long a call is waited for before the client asks whether its
# worker is still there (a lost worker's call would wait for the
# connection's own timeout).
_POLL_SECONDS = 0.5


class _Keepers:
    """The partitions' keepers, and what the client keeps to make a lost
    one again: each partition's state as last copied, and the calls made
    since (the same for every partition, but its k)."""

    def __init__(self, client: Any, parts: List[Any], beta: float, opts: Dict[str, Any], states: List[_State]):
        self.client, self.parts, self.beta, self.opts = client, parts, beta, opts
        self.copies = states
        self.kept = sum(s.nbytes() for s in states)
        self.calls: List[Tuple[str, tuple, bool]] = []
        self.sent = 0
        self.tasks: Dict[int, Any] = {}
        self.keepers = [self._make(k) for k in range(len(parts))]

    def _make(self, k: int) -> Any:
        """Partition k's keeper from its copy, the calls since replayed
        (again on another worker if this one is lost meanwhile)."""
        for attempt in range(4):
            made = self.client.submit(_Keeper, self.parts[k], self.beta, self.opts, self.copies[k], actor=True,
                                      pure=False)
            keeper = made.result()
            self.tasks[k] = made  # the keeper lives while its task is held
            try:
                for method, shared, per_k in self.calls:
                    self._wait(keeper, getattr(keeper, method)(*(shared + (k,) if per_k else shared)))
                return keeper
            except (_Lost, ValueError):
                if attempt == 3:
                    raise

    def _issue(self, k: int, method: str, args: tuple) -> Any:
        """Keeper k's call, made again first if Dask knows its worker lost."""
        for attempt in range(4):
            try:
                return getattr(self.keepers[k], method)(*args)
            except ValueError:  # Dask's word for a keeper whose worker it knows lost
                if attempt == 3:
                    raise
                self.keepers[k] = self._make(k)

    def _wait(self, keeper: Any, future: Any) -> Any:
        return self._wait_all([keeper], [future])[0]

    def _wait_all(self, keepers: List[Any], futures: List[Any]) -> List[Any]:
        """The futures' results; _Lost(k) when keeper k's worker is gone."""
        results = []
        for k, (keeper, future) in enumerate(zip(keepers, futures)):
            while True:
                try:
                    results.append(future.result(timeout=_POLL_SECONDS))
                    break
                except TimeoutError:
                    if keeper._address not in self.client.scheduler_info()["workers"]:
                        raise _Lost(k) from None
                except OSError as lost:  # the worker could not be reached
                    raise _Lost(k) from lost
        return results

    def call(self, method: str, *shared: Any, per_k: bool = False, logged: bool = True) -> List[Any]:
        """method(*shared) (with k last when per_k) on every keeper at once;
        their replies in partition order. A keeper whose worker is lost is
        made again and called again."""
        args = lambda k: shared + (k,) if per_k else shared  # noqa: E731
        futures = [self._issue(k, method, args(k)) for k in range(len(self.keepers))]
        for attempt in range(4 * len(futures) + 1):
            try:
                replies = self._wait_all(self.keepers, futures)
                break
            except _Lost as lost:
                if attempt == 4 * len(futures):
                    raise
                self.keepers[lost.k] = self._make(lost.k)
                futures[lost.k] = self._issue(lost.k, method, args(lost.k))
        if logged:
            self.calls.append((method, shared, per_k))
            self.sent += sum(a.nbytes for a in shared if isinstance(a, np.ndarray))
        return replies

    def copy_if_due(self) -> None:
        """The states copied to the client, and the calls let go, once the
        calls hold enough."""
        if self.sent < _log_limit(self.kept):
            return
        self.copies = self.call("held", logged=False)
        self.kept = sum(s.nbytes() for s in self.copies)
        self.calls, self.sent = [], 0


def _rounds(client, parts, states, opts, beta_f, P_idx, dim, driver, progress):
    """The rounds of train, as solve_partitioned makes them."""
    keepers = _Keepers(client, parts, beta_f, opts, client.gather(states))
    del states

    def exact(gamma):
        """The partitions' steps taken, v from their exact sums, w = Pi(v)."""
        v = np.zeros(dim)
        for s in keepers.call("sum", gamma):
            v += s
        return v, _project(v, P_idx)

    began = time.perf_counter()
    v, w = exact(None)
    bring, records = 0, []
    sigma, gamma = 1.0, None  # gamma: the scale of the steps the partitions have yet to take
    ahead = None  # the replies of a round made with the check before it
    for round_ in range(1, driver.passes + 1):
        keepers.copy_if_due()
        replies = ahead if ahead is not None else keepers.call("round", gamma, w, sigma, round_, bring, per_k=True)
        ahead = None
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
            v, w = exact(gamma)
            gamma = None
            if round_ < driver.passes:  # the next round goes with the check; unused if the run stops
                both = keepers.call("check_and_round", w, sigma, round_ + 1, driver.bring_after_check, per_k=True)
                terms, ahead = [t for t, _ in both], [r for _, r in both]
            else:
                terms = keepers.call("check", w)
            bring, stops = driver.judge(losses=np.array([t[0] for t in terms]), gain=np.array([t[1] for t in terms]),
                                        w=w, beta=beta_f)
        record = driver.record  # the round's record, as blockfit.train's progress reads a pass's
        record["seconds"] = time.perf_counter() - began
        records.append(tuple(record[name] for name in _RECORD_FIELDS))
        progress(record)
        if stops:
            break
    alpha_out = np.concatenate([s.alpha for s in keepers.call("held", logged=False)] or [np.zeros(0)])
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
