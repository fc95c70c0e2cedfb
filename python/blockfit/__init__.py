"""blockfit: linear models over block-sparse features, and a two-dimensional
distance transform with quadratic costs, from NumPy.

The calls run the same compiled code as the MATLAB/Octave plug-ins, with
the same checks and messages, and give the same bits.

Conventions
-----------
* A feature matrix ``X`` is a float32 array of shape (M, N) in Fortran
  order, column j holding example j as a block-sparse column: the same
  bytes as the MATLAB/Octave matrix (``pack`` makes one). A C-ordered array
  is refused, never copied. The compact form (``pack(..., compact=True)``)
  is a :class:`Compact`.
* Block headers inside ``X`` keep their 1-based indices (one cache format
  for both worlds); everything else counts from 0: selections ``s``, visit
  lists ``v``, the list ``P`` and the index maps of ``quadenv``.
* ``w``, ``a``, ``q``, ``alpha`` and ``M`` are float64, ``b`` float32,
  ``ids`` int32 of shape (R, N), ``flags`` bool.
* A refused call raises :class:`BlockfitValueError` or
  :class:`BlockfitTypeError` (subclasses of ValueError and TypeError)
  whose ``identifier`` names the check, with the plug-ins' messages, which
  count arguments and entries as the plug-ins do.
* Calls release the GIL while they compute; ``BLOCKFIT_THREADS`` caps the
  threads one call may use, with the same bits for every count.
"""
from __future__ import annotations

import math
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _host

__all__ = ["Compact", "BlockfitValueError", "BlockfitTypeError", "score", "featsum", "dualfit", "quadenv",
           "pack", "unpack", "train"]


class BlockfitValueError(ValueError):
    """A call refused for a value; ``identifier`` names the check."""

    def __init__(self, message: str, identifier: str):
        super().__init__(message)
        self.identifier = identifier


class BlockfitTypeError(TypeError):
    """A call refused for a type (a class or dtype); ``identifier`` names the check."""

    def __init__(self, message: str, identifier: str):
        super().__init__(message)
        self.identifier = identifier


# identifiers whose last part says the argument is of the wrong kind
_TYPE_CHECKS = {"class", "notDouble", "notSingle", "notNumeric", "complex", "sparse", "badCompact",
                "badFeatures", "badOrder", "badDtype"}


# ... except where the same word names a value's fault
_VALUE_CHECKS = {"blockfit:pack:notSingle"}


def _refuse(identifier: str, message: str):
    wrong_kind = identifier.rsplit(":", 1)[-1] in _TYPE_CHECKS and identifier not in _VALUE_CHECKS
    kind = BlockfitTypeError if wrong_kind else BlockfitValueError
    raise kind(message, identifier)


class Compact:
    """The compact form of a feature matrix: the block-sparse columns back to
    back in ``data`` (float32), column j being ``data[starts[j] - 1 :
    starts[j + 1] - 1]`` (``starts``: uint32, N + 1 of them, from 1, as in
    MATLAB/Octave, the last ``data.size + 1``). No larger than the same
    data as a sparse double matrix; every call takes it where it takes the
    padded matrix, with the same bits."""

    def __init__(self, data: np.ndarray, starts: np.ndarray):
        self.data = data
        self.starts = starts

    @property
    def shape(self) -> Tuple[int, int]:
        """(elements of data, columns)."""
        return (int(np.size(self.data)), max(int(np.size(self.starts)) - 1, 0))

    def __repr__(self) -> str:
        return f"Compact({self.shape[1]} columns in {self.shape[0]} elements)"


def _run(name: str, nlhs: int, args: Sequence[Any]):
    outcome = _host.call(name, nlhs, list(args))
    if outcome[0] == "error":
        _refuse(outcome[1], outcome[2])
    return outcome[1]


def _contiguous(a: np.ndarray) -> np.ndarray:
    """a itself when its data are one block in column order and of this
    machine's byte order, else a copy that is (for arguments that are only
    read: the compiled code reads native numbers)."""
    if a.dtype.kind in "biufc" and not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    return a if a.flags.f_contiguous else np.asfortranarray(a)


def _option(value: Any) -> Any:
    """A value the gateways check for themselves, as they take one: None
    (empty, the default), numbers as a native contiguous array, anything
    else as text, which every numeric check refuses."""
    if value is None:
        return None
    try:
        a = np.asarray(value)
    except Exception:  # an object NumPy cannot take: refused by the check
        return np.array("?")
    if a.dtype.kind not in "biuf":
        return np.array("?")
    return _contiguous(a)


def _array(value: Any) -> np.ndarray:
    a = np.asarray(value)
    if np.iscomplexobj(a):
        _refuse("blockfit:complex", "Complex values are not taken; pass the real part.")
    return _contiguous(a)


def _features(X: Union[np.ndarray, Compact], plugin: str) -> Any:
    """X as the gateways take it: the array itself (never a copy), or for a
    Compact the struct of its two arrays."""
    if isinstance(X, Compact):
        return {"data": _contiguous(np.asarray(X.data).reshape(-1, order="F")),
                "starts": _contiguous(np.asarray(X.starts).reshape(-1, order="F"))}
    if not isinstance(X, np.ndarray):
        _refuse(f"blockfit:{plugin}:badFeatures",
                "X must be a float32 NumPy array in Fortran order (blockfit.pack makes one) or a blockfit.Compact.")
    if X.ndim > 2:
        _refuse(f"blockfit:{plugin}:badFeatures", "X must have at most two dimensions, (M, N).")
    if not X.dtype.isnative:
        X = X.astype(X.dtype.newbyteorder("="), order="F")
    if not X.flags.f_contiguous:
        _refuse(f"blockfit:{plugin}:badOrder",
                "X must be in Fortran order, column j holding example j (the bytes MATLAB and Octave use); "
                "np.asfortranarray(X) converts it, once, outside the loop.")
    return X


def _numbers(values: Any, what: str, plugin: str) -> np.ndarray:
    """A list of whole numbers counted from 0, as the gateways' 1-based doubles."""
    a = np.asarray(values)
    if a.size and a.dtype.kind not in "iu":
        _refuse(f"blockfit:{plugin}:badDtype", f"{what} must hold integers (counted from 0), not {a.dtype}.")
    out = np.empty(a.size, dtype=np.float64)
    np.add(a.reshape(-1), 1.0, out=out, casting="unsafe")  # one walk over the list
    return out


def _scalar(value: Any, what: str, plugin: str) -> np.ndarray:
    """A real number as the gateways take one (a 1 x 1 double); the
    gateways check its value."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        a = np.asarray(value) if isinstance(value, np.ndarray) else None
        if a is None or a.size != 1 or a.dtype.kind not in "iuf":
            _refuse(f"blockfit:{plugin}:badDtype", f"{what} must be a real number.")
        value = a.reshape(-1)[0]
    return np.array([float(value)])


def score(w: np.ndarray, X: Union[np.ndarray, Compact], s: Any) -> np.ndarray:
    """The dot product of the weights ``w`` (float64, length D) with each
    column of ``X`` that ``s`` selects (column numbers from 0, any shape):
    a float64 array of ``len(s)`` elements. Each sum runs in stored order
    in double precision, so results are bit for bit those of MATLAB/Octave's
    ``score(w, X, s + 1)``."""
    out = _run("score", 1, [_array(w), _features(X, "score"), _numbers(s, "s", "score")])
    return out[0].reshape(-1)


def featsum(X: Union[np.ndarray, Compact], a: np.ndarray, s: Any, L: int) -> np.ndarray:
    """The float64 vector of length ``L``: the sum over the entries c of ``s``
    (column numbers from 0) of ``a[c]`` times column c of ``X``, added in
    selection order, then block order, then value order."""
    out = _run("featsum", 1, [_features(X, "featsum"), _array(a), _numbers(s, "s", "featsum"),
                              _scalar(L, "L", "featsum")])
    return out[0].reshape(-1)


_WRITTEN = (("alpha", np.float64), ("w", np.float64), ("flags", np.bool_), ("acc", np.float64))


def dualfit(X: Union[np.ndarray, Compact], ids: np.ndarray, b: np.ndarray, q: np.ndarray, alpha: np.ndarray,
            w: np.ndarray, P: Any, flags: np.ndarray, acc: np.ndarray, beta: float, v: Any) -> float:
    """One pass of dual coordinate descent over the examples ``v`` (from 0),
    in that order, the duals of each group (same column of ``ids``) bounded
    by ``beta`` in sum; ``P`` lists weights (from 0) kept at 0 or above.
    Updates ``alpha``, ``w``, ``flags`` and ``acc[0]`` in place and returns
    the pass's loss total. Those four must be writable, contiguous NumPy
    arrays of their dtypes (float64, float64, bool, float64) sharing memory
    with no other argument: anything else is refused, never copied."""
    given = {"alpha": alpha, "w": w, "flags": flags, "acc": acc}
    for name, dtype in _WRITTEN:
        a = given[name]
        if not isinstance(a, np.ndarray):
            _refuse("blockfit:dualfit:badDtype", f"{name} must be a NumPy array of {np.dtype(dtype)}, updated in place.")
        if a.dtype != dtype:
            _refuse("blockfit:dualfit:badDtype", f"{name} is {a.dtype}; dualfit updates it in place, so it must be "
                                                 f"{np.dtype(dtype)} (convert it once, outside the loop).")
        if not a.flags.writeable:
            _refuse("blockfit:dualfit:readOnly", f"{name} is read-only; dualfit updates it in place.")
        if not (a.flags.c_contiguous or a.flags.f_contiguous):
            _refuse("blockfit:dualfit:notContiguous", f"{name} is not contiguous; dualfit updates it in place.")
    others = {"X": X.data if isinstance(X, Compact) else X, "starts": X.starts if isinstance(X, Compact) else None,
              "ids": ids, "b": b, "q": q, "P": P, "v": v}
    others.update(given)
    for name, _ in _WRITTEN:
        for other, value in others.items():
            if other != name and isinstance(value, np.ndarray) and np.may_share_memory(given[name], value):
                _refuse("blockfit:dualfit:sharedData",
                        f"{name} and {other} share memory, and dualfit writes {name} in place; pass a copy.")
    P_list = np.asarray(P)
    if P_list.size and P_list.dtype.kind not in "iu":
        _refuse("blockfit:dualfit:badDtype", f"P must hold integers (weights counted from 0), not {P_list.dtype}.")
    P1 = P_list.reshape(-1).astype(np.int64) + 1
    if P1.size and (P1.min() < 0 or P1.max() > 0xFFFFFFFF):
        _refuse("blockfit:dualfit:badIndex", "P holds an index outside the weights.")
    ids_a = _array(ids)
    if ids_a.ndim == 1:
        ids_a = ids_a.reshape(1, -1)
    out = _run("dualfit", 1, [_features(X, "dualfit"), ids_a, _array(b), _array(q), alpha, w,
                              P1.astype(np.uint32), flags, acc, _scalar(beta, "beta", "dualfit"),
                              _numbers(v, "v", "dualfit")])
    return float(out[0][0, 0])


def quadenv(M: np.ndarray, qx: float, lx: float, qy: float, ly: float, x0: float, y0: float, nx: int, ny: int,
            step: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The distance transform with quadratic costs over a grid of ``ny`` x
    ``nx`` cells laid on ``M`` (float64, rows x columns): cell (r, c) stands
    at row position ``y0 + r * step`` and column position ``x0 + c * step``
    (counted from 0), and holds the largest ``M[i, j] - qy*dy**2 - ly*dy -
    qx*dx**2 - lx*dx`` (dy, dx its offsets from (i, j)). Returns the values
    (float64, ny x nx) and the column and row of ``M`` that gave each
    (int32, from 0)."""
    names = ("qx", "lx", "qy", "ly", "x0", "y0", "nx", "ny", "step")
    scalars = [_scalar(t, name, "quadenv") for t, name in zip((qx, lx, qy, ly, x0, y0, nx, ny, step), names)]
    scalars[4] += 1.0  # the gateway's positions count from 1
    scalars[5] += 1.0
    values, ix, iy = _run("quadenv", 3, [_array(M), *scalars])
    ix -= 1
    iy -= 1
    return values, ix, iy


def pack(D: Any, compact: bool = False, round: bool = False) -> Union[np.ndarray, Compact]:
    """The block-sparse columns of ``D`` (a NumPy array or a SciPy sparse
    matrix, columns as examples): each run of consecutive non-zero rows of
    a column becomes one block. Returns a float32 Fortran-ordered (M, N)
    array padded to the longest column, or with ``compact`` a
    :class:`Compact`. Values a float32 does not hold exactly are refused
    unless ``round`` rounds them to the nearest."""
    try:
        import scipy.sparse as sp
    except ImportError:  # pragma: no cover - SciPy is a dependency
        sp = None
    if sp is not None and sp.issparse(D):
        if np.iscomplexobj(D.data):
            _refuse("blockfit:pack:notNumeric", "D must be a real numeric or logical matrix, full or sparse.")
        C = sp.csc_matrix(D, dtype=np.float64)
        if not C.has_sorted_indices:
            C = C.sorted_indices()  # a copy: the caller's matrix is never changed
        source = ("sparse", C.shape[0], C.shape[1], np.ascontiguousarray(C.data, dtype=np.float64),
                  C.indices.astype(np.uint64), C.indptr.astype(np.uint64))
    else:
        a = np.asarray(D)
        if a.dtype.kind not in "biuf" or a.ndim > 2:
            _refuse("blockfit:pack:notNumeric", "D must be a real numeric or logical matrix, full or sparse.")
        if not round and a.dtype.kind in "iu" and a.dtype.itemsize == 8:
            _exact_in_float64(a)
        source = np.asfortranarray(a.reshape(a.shape[0], 1) if a.ndim == 1 else a.reshape(1, 1) if a.ndim == 0
                                   else a, dtype=np.float64)
    mode = np.array([1.0 if round else 0.0])
    try:
        if compact:
            data, starts = _run("blockpack", 2, [source, mode, np.array([1.0])])
            return Compact(data.reshape(-1), starts.reshape(-1))
        return _run("blockpack", 1, [source, mode])[0]
    except BlockfitValueError as refused:
        # the advice as a Python caller follows it
        raise BlockfitValueError(str(refused).replace("blockfit_pack(D, 'round')", "blockfit.pack(D, round=True)"),
                                 refused.identifier) from None


def _exact_in_float64(a: np.ndarray) -> None:
    """Refuses 64-bit integers that float64 rounds: no float32 holds them
    either, and the conversion would hide them."""
    flat = a.reshape(-1, order="F")
    wide = flat.astype(np.float64)
    limit = 2.0 ** (63 if a.dtype.kind == "i" else 64)
    with np.errstate(invalid="ignore"):
        lost = (wide >= limit) | (wide.astype(a.dtype) != flat)
    if lost.any():
        k, rows = int(np.flatnonzero(lost)[0]), a.shape[0] if a.ndim else 1
        _refuse("blockfit:pack:notSingle", f"D({k % rows + 1}, {k // rows + 1}) = {int(flat[k])} is not held exactly "
                "by a single; round it first, or call blockfit.pack(D, round=True).")


def unpack(X: Union[np.ndarray, Compact], D: Optional[int] = None):
    """The scipy.sparse.csc_matrix of shape (D, N) whose column c is the
    vector column c of ``X`` holds (an index stored twice holds the sum).
    Without ``D``, the largest index any column names."""
    import scipy.sparse as sp
    m, n, values, rows, starts = _run("blockunpack", 1, [_features(X, "unpack"),
                                                         None if D is None else _scalar(D, "D", "unpack")])[0]
    return sp.csc_matrix((values.reshape(-1), rows.reshape(-1).astype(np.int64), starts.reshape(-1).astype(np.int64)),
                         shape=(m, n))


def train(X: Union[np.ndarray, Compact], b: Any, ids: Any, beta: float, *,
          P: Any = None, passes: int = 1000, tol: float = 1e-3, seed: int = 0, seconds: Optional[float] = None,
          verbose: bool = True, alpha: Optional[np.ndarray] = None, w: Optional[np.ndarray] = None,
          shrinking: bool = True, dim: Optional[int] = None) -> Tuple[np.ndarray, dict]:
    """Trains to a stated accuracy: minimises 1/2 |w|^2 + beta * sum over
    groups of the group's largest hinge max(0, b_e - w.x_e), with the
    weights in ``P`` (from 0) kept at 0 or above, by passes of dualfit's
    coordinate descent with shrinking, until the duality gap is at most
    ``tol`` of the primal (the model is then within that fraction of the
    optimum), ``passes`` passes or ``seconds`` seconds. With ``b`` = 1,
    each example its own group and labels folded into the columns, it is
    the linear SVM without bias, C = beta.

    ``b``: N finite targets that a float32 holds; ``ids``: (R, N) or (N,)
    whole numbers of int32's range; numbers of any dtype are taken. ``dim``
    is the length of ``w`` (default: the largest index any column names).
    ``alpha`` (with ``w``, whose length is checked) is a warm start; it must
    be feasible: finite, 0 or more, each group's duals summing to at most
    ``beta``.

    Returns ``(w, info)``: info holds ``alpha``, ``passes``, ``converged``,
    ``stopped`` ('converged', 'passes' or 'seconds') and per pass
    ``primal``, ``dual``, ``gap``, ``active`` and ``seconds``. The same
    options give the same bits as MATLAB/Octave's ``blockfit_train``, and
    every check is the same compiled one: a refusal carries the same
    identifier (``blockfit:train:...``)."""
    ids_a = _option(ids)
    if isinstance(ids_a, np.ndarray) and ids_a.ndim == 1:
        ids_a = ids_a.reshape(1, -1)
    options = {"dim": dim, "P": P, "passes": passes, "tol": tol, "seconds": seconds, "shrinking": shrinking,
               "seed": seed, "verbose": verbose, "alpha": alpha, "w": w}
    w_out, alpha_out, records, stop = _run("dualsolve", 4, [
        _features(X, "train"), _option(b), ids_a, _option(beta), {k: _option(v) for k, v in options.items()},
        np.array([0.0])])
    stopped = ("converged", "passes", "seconds")[int(stop[0, 0]) - 1]
    info = {"alpha": alpha_out.reshape(-1), "passes": records.shape[0], "converged": stopped == "converged",
            "stopped": stopped, "primal": records[:, 4].copy(), "dual": records[:, 5].copy(),
            "gap": records[:, 6].copy(), "active": records[:, 2].copy(), "seconds": records[:, 1].copy()}
    return w_out.reshape(-1), info
