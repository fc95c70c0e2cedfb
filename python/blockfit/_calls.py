"""The calls: the compiled gateways with Python's conventions.

Each call converts what it only reads (any real dtype, lists, SciPy
sparse matrices, either byte order), hands it to the gateway that MATLAB
and Octave run too, and raises its refusals in Python's words. Nothing the
caller passes is changed, except the four arrays ``dualfit`` updates in
place."""
from __future__ import annotations

import math
import sys
import threading
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _host
from ._compact import Compact
from ._errors import ConvergenceWarning, refuse

Features = Union[np.ndarray, Compact, Any]  # a padded float32 array, a Compact, or a SciPy sparse matrix


def _direct(call: str, function: Callable, *args: Any, first_column: int = 0, **keywords: Any) -> Any:
    """Runs one of the module's calls; its refusal raised in Python's
    words (columns of a piece of a matrix counted from the piece's first
    column, first_column)."""
    try:
        return function(*args, **keywords)
    except _host.Refusal as refused:
        identifier, fault = refused.args
        refuse(identifier, "", call, fault, first_column)


def _matrix_arrays(features: Any, call: str) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """A feature matrix as the direct calls take it: its data and, when
    compact, its 1-based starts (None when padded)."""
    if isinstance(features, dict):
        return features["data"], features["starts"]
    if features.dtype != np.float32:
        refuse(f"blockfit:{call}:notSingle", "X is not single")
    return features, None


def _native(a: np.ndarray) -> np.ndarray:
    """a in this machine's byte order, one block in column order."""
    if a.dtype.kind in "biufc" and not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    return a if a.flags.f_contiguous else np.asfortranarray(a)


def _real(value: Any, name: str, call: str, dtype=np.float64) -> np.ndarray:
    """An argument that is only read, as an array of dtype: from any real
    dtype or a list."""
    try:
        a = np.asarray(value)
    except Exception:
        a = np.array("?")
    if a.dtype.kind == "c":
        refuse(f"blockfit:{call}:complex", f"{name} is complex; pass its real part.")
    if a.dtype.kind not in "biuf":
        refuse(f"blockfit:{call}:badDtype", f"{name} must hold real numbers, not {a.dtype}.")
    return _native(a.astype(dtype, copy=False))


def _option(value: Any) -> Any:
    """A value the gateway checks for itself: None (empty, the default),
    numbers as a native array, anything else as text, which every numeric
    check refuses."""
    if value is None:
        return None
    try:
        a = np.asarray(value)
    except Exception:
        return np.array("?")
    return _native(a) if a.dtype.kind in "biuf" else np.array("?")


def _is_sparse(X: Any) -> bool:
    try:
        import scipy.sparse as sp
    except ImportError:  # pragma: no cover - SciPy is a dependency
        return False
    return sp.issparse(X)


def _features(X: Features, call: str) -> Tuple[Any, Optional[int]]:
    """X as the gateways take it, and how many features it has where that
    is known (a SciPy matrix's rows, a Compact's n_features once known):
    a padded array itself (never a copy, unless of the other byte order),
    a Compact's struct, a SciPy sparse matrix (features x examples, any
    format) packed to the compact form, its values rounded to float32."""
    if isinstance(X, Compact):
        return X._gateway_form(), X._n_features
    if _is_sparse(X):
        C = pack(X, compact=True, round=True, _call=call)
        return C._gateway_form(), X.shape[0]
    if not isinstance(X, np.ndarray):
        refuse(f"blockfit:{call}:badFeatures",
               "X must be a SciPy sparse matrix (features x examples), a blockfit.Compact, or a float32 NumPy "
               "array in Fortran order (blockfit.pack makes one).")
    if X.ndim > 2:
        refuse(f"blockfit:{call}:badFeatures", "X must have at most two dimensions, (M, N).")
    if not X.dtype.isnative:
        X = X.astype(X.dtype.newbyteorder("="), order="F")
    if not X.flags.f_contiguous:
        refuse(f"blockfit:{call}:badOrder",
               "X must be in Fortran order, column j holding example j (the bytes MATLAB and Octave use); "
               "np.asfortranarray(X) converts it, once, outside the loop.")
    return X, None


def _numbers(values: Any, what: str, call: str) -> np.ndarray:
    """A list of whole numbers counted from 0, as the gateways' 1-based doubles."""
    a = np.asarray(values)
    if a.size and a.dtype.kind not in "iu":
        refuse(f"blockfit:{call}:badDtype", f"{what} must hold integers (counted from 0), not {a.dtype}.")
    flat = a.reshape(-1)
    if flat.dtype in _FAST_NUMBERS and flat.flags.c_contiguous:
        return _host.one_based(flat)
    out = np.empty(a.size, dtype=np.float64)
    np.add(flat, 1.0, out=out, casting="unsafe")  # one walk over the list
    return out


_FAST_NUMBERS = (np.dtype(np.int64), np.dtype(np.int32))  # native byte order: what _host.one_based takes


def _scalar(value: Any, what: str, call: str) -> np.ndarray:
    """A real number as the gateways take one (a 1 x 1 double)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        a = np.asarray(value) if isinstance(value, np.ndarray) else None
        if a is None or a.size != 1 or a.dtype.kind not in "iuf":
            refuse(f"blockfit:{call}:badDtype", f"{what} must be a real number.")
        value = a.reshape(-1)[0]
    return np.array([float(value)])


def score(w: Any, X: Features, s: Any) -> np.ndarray:
    """Dot products of the weights with selected columns of X.

    Parameters
    ----------
    w : array_like of real numbers, shape (D,)
        The weights (converted to float64).
    X : scipy.sparse matrix, Compact or numpy.ndarray
        The examples as columns: a SciPy sparse matrix (features x
        examples, any format; values rounded to float32), a :class:`Compact`
        or a padded float32 array in Fortran order (:func:`pack`).
    s : array_like of integers
        Column numbers, counted from 0, any shape.

    Returns
    -------
    numpy.ndarray of float64, shape (s.size,)
        Element i is the dot product of ``w`` with column ``s[i]``, summed in
        stored order in double precision: the bits of MATLAB/Octave's
        ``score(w, X, s + 1)``.

    Raises
    ------
    BlockfitValueError
        An entry of ``s`` names no column, or a column names an index past
        ``w`` (``blockfit:score:badColumnNumber``, ``indexOutOfRange``).
    BlockfitTypeError
        An argument of the wrong kind.
    KeyboardInterrupt
        Ctrl-C during a long call.

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> X = blockfit.pack(np.array([[0.0, 1.0], [2.0, 3.0]]))
    >>> blockfit.score([1.0, 10.0], X, [0, 1, 1])
    array([20., 31., 31.])
    """
    features, _ = _features(X, "score")
    data, starts = _matrix_arrays(features, "score")
    weights, selection = _real(w, "w", "score"), _numbers(s, "s", "score")
    return _direct("score", _host.score, weights, data, starts, selection).reshape(-1)


def featsum(X: Features, a: Any, s: Any, L: int) -> np.ndarray:
    """The coefficient-weighted sum of selected columns of X.

    Parameters
    ----------
    X : scipy.sparse matrix, Compact or numpy.ndarray
        The examples as columns (see :func:`score`).
    a : array_like of real numbers
        One coefficient per column of X (at least up to the largest
        selected column).
    s : array_like of integers
        Column numbers, counted from 0.
    L : int
        The length of the result.

    Returns
    -------
    numpy.ndarray of float64, shape (L,)
        The sum over the entries c of ``s`` of ``a[c]`` times column c,
        added in selection order, then block order, then value order.

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> X = blockfit.pack(np.array([[0.0, 1.0], [2.0, 3.0]]))
    >>> blockfit.featsum(X, [1.0, 10.0], [0, 1], 2)
    array([10., 32.])
    """
    features, _ = _features(X, "featsum")
    data, starts = _matrix_arrays(features, "featsum")
    coefficients, selection = _real(a, "a", "featsum"), _numbers(s, "s", "featsum")
    return _direct("featsum", _host.featsum, data, starts, coefficients, selection,
                   float(_scalar(L, "L", "featsum")[0])).reshape(-1)


_WRITTEN = (("alpha", np.float64), ("w", np.float64), ("flags", np.bool_), ("acc", np.float64))


def _exactly(value: Any, dtype, name: str, kind: str) -> np.ndarray:
    """A read-only argument in dtype, when it holds exactly the same
    numbers; else refused (blockfit:dualfit:class)."""
    try:
        a = np.asarray(value)
    except Exception:
        a = np.array("?")
    if a.dtype == dtype:
        return _native(a)
    if a.dtype.kind in "biuf":
        with np.errstate(invalid="ignore", over="ignore"):
            b = a.astype(dtype)
            if np.array_equal(b.astype(np.float64), a.astype(np.float64), equal_nan=True):
                return _native(b)
    refuse("blockfit:dualfit:class", f"{name} is not {kind}.")


def dualfit(X: Features, ids: Any, b: Any, q: Any, alpha: np.ndarray, w: np.ndarray, P: Any, flags: np.ndarray,
            acc: np.ndarray, beta: float, v: Any) -> float:
    """One pass of dual coordinate descent, updating its state in place.

    Parameters
    ----------
    X : scipy.sparse matrix, Compact or numpy.ndarray
        The examples as columns (see :func:`score`).
    ids : array_like of whole numbers, shape (R, N) or (N,)
        Column e identifies example e's group.
    b, q : array_like
        Targets (values a float32 holds) and squared norms, one per example.
    alpha, w, flags, acc : numpy.ndarray
        The duals (float64), weights (float64), active flags (bool) and
        accumulator (float64, element 0), updated in place: writable,
        contiguous, of exactly these dtypes, sharing memory with no other
        argument (anything else is refused, never copied).
    P : array_like of integers
        Weights (from 0) kept at 0 or above.
    beta : float
        The bound on each group's duals' sum.
    v : array_like of integers
        The examples to visit (from 0), in order.

    Returns
    -------
    float
        The pass's loss total.

    Raises
    ------
    BlockfitTypeError
        An in-place array of another dtype (``blockfit:dualfit:badDtype``),
        or an argument of the wrong kind.
    BlockfitValueError
        An in-place array that is read-only, not contiguous or shares memory
        with another argument; a visit or P entry out of range (nothing is
        changed then).

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> X = blockfit.pack(np.array([[1.0, -1.0], [1.0, 1.0]]))
    >>> alpha, w, flags, acc = np.zeros(2), np.zeros(2), np.ones(2, bool), np.zeros(1)
    >>> q = np.array([2.0, 2.0])
    >>> blockfit.dualfit(X, [1, 2], [1, 1], q, alpha, w, [], flags, acc, 1.0, [0, 1])
    2.0
    >>> alpha.tolist(), w.tolist()
    ([0.5, 0.5], [0.0, 1.0])
    """
    given = {"alpha": alpha, "w": w, "flags": flags, "acc": acc}
    for name, dtype in _WRITTEN:
        a = given[name]
        if not isinstance(a, np.ndarray):
            refuse("blockfit:dualfit:badDtype", f"{name} must be a NumPy array of {np.dtype(dtype)}, updated in place.")
        if a.dtype != dtype:
            refuse("blockfit:dualfit:badDtype", f"{name} is {a.dtype}; dualfit updates it in place, so it must be "
                                                f"{np.dtype(dtype)} (convert it once, outside the loop).")
        if not a.flags.writeable:
            refuse("blockfit:dualfit:readOnly", f"{name} is read-only; dualfit updates it in place.")
        if not (a.flags.c_contiguous or a.flags.f_contiguous):
            refuse("blockfit:dualfit:notContiguous", f"{name} is not contiguous; dualfit updates it in place.")
    features, _ = _features(X, "dualfit")
    others = {"X": X.data if isinstance(X, Compact) else X, "ids": ids, "b": b, "q": q, "P": P, "v": v}
    others.update(given)
    for name, _ in _WRITTEN:
        for other, value in others.items():
            if other != name and isinstance(value, np.ndarray) and np.may_share_memory(given[name], value):
                refuse("blockfit:dualfit:sharedData",
                       f"{name} and {other} share memory, and dualfit writes {name} in place; pass a copy.")
    P_list = np.asarray(P)
    if P_list.size and P_list.dtype.kind not in "iu":
        refuse("blockfit:dualfit:badDtype", f"P must hold integers (weights counted from 0), not {P_list.dtype}.")
    P1 = P_list.reshape(-1).astype(np.int64) + 1
    if P1.size and (P1.min() < 1 or P1.max() > 0xFFFFFFFF):
        refuse("blockfit:dualfit:badIndex", "P holds an index outside the weights.")
    ids_a = _exactly(ids, np.int32, "ids", "int32")
    if ids_a.ndim == 1:
        ids_a = ids_a.reshape(1, -1)
    if ids_a.ndim > 2:
        refuse("blockfit:dualfit:badDtype", "ids must have at most two dimensions, (R, N).")
    data, starts = _matrix_arrays(features, "dualfit")
    return _direct("dualfit", _host.dualfit, data, starts, ids_a, _exactly(b, np.float32, "b", "single"),
                   _real(q, "q", "dualfit"), alpha, w, P1.astype(np.uint32), flags, acc,
                   _scalar(beta, "beta", "dualfit"), _numbers(v, "v", "dualfit"))


def quadenv(M: Any, qx: float, lx: float, qy: float, ly: float, x0: float, y0: float, nx: int, ny: int,
            step: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The distance transform with quadratic costs, with its argmax maps.

    Parameters
    ----------
    M : array_like of real numbers, shape (rows, columns)
        The values (converted to float64).
    qx, lx, qy, ly : float
        The cost of a displacement (dy, dx): ``qy*dy**2 + ly*dy + qx*dx**2 +
        lx*dx``; ``qx`` and ``qy`` positive.
    x0, y0 : float
        The grid's first column and row position on M, counted from 0.
    nx, ny : int
        The grid's columns and rows.
    step : float
        The grid's spacing.

    Returns
    -------
    values : numpy.ndarray of float64, shape (ny, nx)
        Cell (r, c), at row ``y0 + r*step`` and column ``x0 + c*step``,
        holds the largest ``M[i, j]`` minus the cost of its offset.
    ix, iy : numpy.ndarray of int32, shape (ny, nx)
        The column and row of M (from 0) that gave each.

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> v, ix, iy = blockfit.quadenv(np.array([[0.0, 5.0, 0.0]]), 1, 0, 1, 0, 0, 0, 3, 1, 1)
    >>> v.tolist(), ix.tolist()
    ([[4.0, 5.0, 4.0]], [[1, 1, 1]])
    """
    names = ("qx", "lx", "qy", "ly", "x0", "y0", "nx", "ny", "step")
    scalars = [float(_scalar(t, name, "quadenv")[0]) for t, name in zip((qx, lx, qy, ly, x0, y0, nx, ny, step), names)]
    values = _real(M, "M", "quadenv")
    if values.ndim != 2:
        refuse("blockfit:quadenv:notMatrix", f"M has {values.ndim} dimensions; it must be a matrix.")
    scalars[4] += 1.0  # the transform's positions count from 1
    scalars[5] += 1.0
    values, ix, iy = _direct("quadenv", _host.quadenv, values, *scalars)
    ix -= 1
    iy -= 1
    return values, ix, iy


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
        refuse("blockfit:pack:notSingle", f"D[{k % rows}, {k // rows}] = {int(flat[k])} is not held exactly by a "
                                          "single; round it first, or call blockfit.pack(D, round=True).")


def pack(D: Any, compact: bool = False, round: bool = False, *, _call: str = "pack") -> Union[np.ndarray, Compact]:
    """The block-sparse columns of a matrix.

    Parameters
    ----------
    D : array_like or scipy.sparse matrix, shape (features, examples)
        Each column becomes one block-sparse column: each run of
        consecutive non-zero rows, one block. D is never changed.
    compact : bool, default False
        Return a :class:`Compact` (the columns back to back) instead of a
        float32 array padded to the longest column.
    round : bool, default False
        Round values to the nearest float32; without it a value a float32
        does not hold exactly is refused.

    Returns
    -------
    numpy.ndarray of float32 in Fortran order, or Compact

    Raises
    ------
    BlockfitValueError
        A value a float32 does not hold (``blockfit:pack:notSingle``); NaN,
        an infinity or a value beyond float32's range, rounded or not
        (``blockfit:pack:notFinite``); more than 2**24 rows.
    BlockfitTypeError
        D is not a real matrix.

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> blockfit.pack(np.array([[0.0], [2.0], [3.0]]))[:, 0].tolist()
    [1.0, 2.0, 3.0, 2.0, 3.0]
    """
    if _is_sparse(D):
        import scipy.sparse as sp
        if np.iscomplexobj(D.data):
            refuse("blockfit:pack:notNumeric", "D must be a real numeric or logical matrix, full or sparse.")
        C = sp.csc_matrix(D, dtype=np.float64)
        if not C.has_sorted_indices:
            C = C.sorted_indices()  # a copy: the caller's matrix is never changed
        source = ("sparse", C.shape[0], C.shape[1], np.ascontiguousarray(C.data, dtype=np.float64),
                  C.indices.astype(np.uint64), C.indptr.astype(np.uint64))
        rows = C.shape[0]
    else:
        a = np.asarray(D)
        if a.dtype.kind not in "biuf" or a.ndim > 2:
            refuse("blockfit:pack:notNumeric", "D must be a real numeric or logical matrix, full or sparse.")
        if not round and a.dtype.kind in "iu" and a.dtype.itemsize == 8:
            _exact_in_float64(a)
        source = np.asfortranarray(a.reshape(a.shape[0], 1) if a.ndim == 1 else a.reshape(1, 1) if a.ndim == 0
                                   else a, dtype=np.float64)
        rows = source.shape[0]
    pieces = _column_ranges(source)
    if len(pieces) > 1:
        return _pack_in_pieces(source, pieces, round, compact, rows, _call)
    packed = _pack_piece(source, 0, pieces[0][1], round, compact, _call, whole=True)
    if compact:
        data, starts = packed
        return Compact.from_matlab(data.reshape(-1), starts.reshape(-1), n_features=rows)
    return packed


# Packing and unpacking split a large matrix into ranges of columns of
# about this many stored values: between two, Ctrl-C is seen, and each
# range is still packed on every core. The bits are those of one call.
_PIECE = 1 << 24


def _ranges(n: int, cumulative: Optional[np.ndarray] = None, rows: int = 0) -> List[Tuple[int, int]]:
    """Ranges of n columns of about _PIECE values each, the columns' values
    counted by `cumulative` (n + 1 running totals from 0), or `rows` each."""
    if cumulative is not None:
        bounds = np.searchsorted(cumulative, np.arange(_PIECE, int(cumulative[-1]), _PIECE), side="left")
    else:
        per = max(1, _PIECE // max(1, rows))
        bounds = np.arange(per, n, per)
    cuts = [0] + sorted(set(int(b) for b in bounds if 0 < b < n)) + [n]
    return list(zip(cuts[:-1], cuts[1:]))


def _column_ranges(source: Any) -> List[Tuple[int, int]]:
    """The ranges of columns of a pack source (a dense array or the sparse
    tuple)."""
    if isinstance(source, tuple):
        return _ranges(source[2], cumulative=source[5].astype(np.int64))
    return _ranges(source.shape[1], rows=source.shape[0])


def _source_columns(source: Any, a: int, b: int) -> Any:
    if isinstance(source, tuple):
        _, m, _, data, rows, indptr = source
        lo, hi = int(indptr[a]), int(indptr[b])
        return ("sparse", m, b - a, data[lo:hi], rows[lo:hi], indptr[a:b + 1] - indptr[a])
    return source[:, a:b]


def _pack_piece(source: Any, a: int, b: int, round: bool, compact: bool, call: str, whole: bool = False):
    """The packed columns a .. b - 1 of a pack source (all of it, whole),
    a refusal naming its place in D, for `call` (pack, or the call that
    packs a SciPy matrix it was handed)."""
    part = source if whole else _source_columns(source, a, b)
    if isinstance(part, tuple):
        _, m, n, values, rows, indptr = part
        return _direct(call, _host.pack, values, m, n, indptr, rows, round, compact, call, first_column=a)
    return _direct(call, _host.pack, part, part.shape[0], part.shape[1], None, None, round, compact, call,
                   first_column=a)


def _pack_in_pieces(source: Any, pieces: List[Tuple[int, int]], round: bool, compact: bool, rows: int, call: str):
    if compact:
        datas, lengths = [], []
        for a, b in pieces:  # between two, Ctrl-C is seen
            data, starts = _pack_piece(source, a, b, round, True, call)
            datas.append(data.reshape(-1))
            lengths.append(np.diff(starts.reshape(-1).astype(np.int64)))
        return Compact(np.concatenate(datas), np.concatenate([[0], np.cumsum(np.concatenate(lengths))]), rows)
    parts = [(a, b, _pack_piece(source, a, b, round, False, call)) for a, b in pieces]
    out = np.zeros((max(p.shape[0] for _, _, p in parts), pieces[-1][1]), dtype=np.float32, order="F")
    for a, b, p in parts:
        out[:p.shape[0], a:b] = p
    return out


def unpack(X: Features, D: Optional[int] = None):
    """The sparse matrix a block-sparse matrix holds.

    Parameters
    ----------
    X : numpy.ndarray or Compact
        Block-sparse columns (:func:`pack`).
    D : int, optional
        The result's rows; by default the largest index any column names.

    Returns
    -------
    scipy.sparse.csc_matrix of float64, shape (D, N)
        Column c holds the vector column c of X holds (an index stored
        twice holds the sum).

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> blockfit.unpack(blockfit.pack(np.array([[0.0], [2.0]]))).toarray().tolist()
    [[0.0], [2.0]]
    """
    import scipy.sparse as sp
    features, _ = _features(X, "unpack")
    bound = None if D is None else _scalar(D, "D", "unpack")
    whole = [(0, _columns_of(features))]
    pieces = _feature_ranges(features) if isinstance(features, (dict, np.ndarray)) else whole
    found = []
    for a, b in pieces:  # between two, Ctrl-C is seen
        part = _feature_columns(features, a, b) if len(pieces) > 1 else features
        data, starts = _matrix_arrays(part, "unpack")
        found.append(_direct("unpack", _host.unpack, data, starts, None if bound is None else float(bound[0]),
                             first_column=a if len(pieces) > 1 else 0))
    m = max(int(p[0]) for p in found) if D is None else int(D)
    values = np.concatenate([p[1].reshape(-1) for p in found])
    rows = np.concatenate([p[2].reshape(-1) for p in found]).astype(np.int64)
    offsets = np.cumsum([0] + [int(p[3][-1, 0]) for p in found])
    starts = np.concatenate([[0]] + [p[3].reshape(-1)[1:].astype(np.int64) + o for p, o in zip(found, offsets)])
    return sp.csc_matrix((values, rows, starts), shape=(m, whole[0][1]))


def _columns_of(features: Any) -> int:
    return features["starts"].size - 1 if isinstance(features, dict) else (features.shape[1] if features.ndim == 2
                                                                             else 1)


def _feature_ranges(features: Any) -> List[Tuple[int, int]]:
    """The ranges of columns of a feature matrix (a padded array or a
    compact struct with 1-based starts)."""
    n = _columns_of(features)
    if isinstance(features, dict):
        return _ranges(n, cumulative=features["starts"].astype(np.int64) - 1)
    return _ranges(n, rows=features.shape[0])


def _feature_columns(features: Any, a: int, b: int) -> Any:
    if isinstance(features, dict):
        starts = features["starts"].astype(np.int64)
        lo, hi = int(starts[a]) - 1, int(starts[b]) - 1
        return {"data": features["data"][lo:hi], "starts": (starts[a:b + 1] - lo).astype(np.uint32)}
    return features[:, a:b] if features.ndim == 2 else features


class _SturdyStream:
    """sys.stderr as the progress bar writes to it, whose faults (closed,
    None, a broken pipe) are noted, not raised: the bar library keeps a
    lock held across a write that raises, which would stop every later
    bar in the process, on any thread."""

    def __init__(self):
        self.target, self.failed = sys.stderr, False

    def write(self, text: str) -> int:
        try:
            if not self.failed:
                self.target.write(text)
        except Exception:
            self.failed = True
        return len(text)

    def flush(self) -> None:
        try:
            if not self.failed:
                self.target.flush()
        except Exception:
            self.failed = True


class _Progress:
    """What train shows and hands on between passes: a progress bar of the
    relative gap against tol (tqdm) when verbose, each check's record to
    the callback, and a stop asked for from another thread (cancel)."""

    def __init__(self, tol: float, verbose: bool, callback: Optional[Callable[[dict], Any]],
                 cancel: Optional[threading.Event], label: str = ""):
        self.tol, self.callback, self.cancel = tol, callback, cancel
        self.verbose, self.label, self.bar, self.first, self.stream = verbose, label or "train", None, None, None

    def __call__(self, figures: Dict[str, Any]) -> bool:
        """Called with each pass's record (pass, seconds, active, checked,
        primal, dual, gap); whether the run goes on."""
        if figures["checked"]:
            record = {name: figures[name] for name in ("pass", "seconds", "primal", "dual", "gap", "active")}
            if self.verbose:
                self.show(figures["pass"], figures["primal"], figures["gap"])
                if self.stream.failed:  # a stream that fails turns the bar off
                    self.verbose = False
                    self.close()
            if self.callback is not None:
                self.callback(record)
        return not (self.cancel is not None and self.cancel.is_set())

    def show(self, pass_: float, primal: float, gap: float) -> None:
        if self.bar is None:  # made at the first check: a refused call shows nothing
            from tqdm import tqdm
            self.stream = _SturdyStream()
            self.bar = tqdm(total=100, desc=self.label, bar_format="{desc} {percentage:3.0f}%|{bar}|",
                            file=self.stream)
        relative = gap / primal if primal > 0 else 0.0
        if self.first is None:
            self.first = max(relative, self.tol * 10)
        done = 1.0 if relative <= self.tol else max(0.0, math.log(self.first / max(relative, 1e-300))
                                                    / math.log(self.first / self.tol))
        self.bar.n = round(100 * min(done, 1.0))
        self.bar.set_description_str(f"{self.label}: pass {int(pass_)}, gap {relative:.1e} of the primal "
                                     f"(tol {self.tol:g})", refresh=False)
        self.bar.refresh()

    def close(self) -> None:
        bar, self.bar = self.bar, None
        if bar is not None:
            bar.close()


def _short_of_tol(info: Dict[str, Any], tol: float, call: str) -> Optional[str]:
    """What to say of a run that stopped at a limit with the gap above tol
    (None when it converged or was cancelled)."""
    if info["stopped"] not in ("passes", "seconds"):
        return None
    relative = info["gap"] / info["primal"] if info["primal"] > 0 else info["gap"]
    return (f"{call} stopped at its {info['stopped']} limit after {info['passes']} passes, the gap "
            f"{relative:.3g} of the primal (tol {tol:g}): w is not certified; raise {info['stopped']} or "
            f"loosen tol.")


def _warn_short(info: Dict[str, Any], tol: float, call: str) -> None:
    message = _short_of_tol(info, tol, call)
    if message:
        warnings.warn(message, ConvergenceWarning, stacklevel=3)


def _check_callback(callback: Any, call: str) -> None:
    if callback is not None and not callable(callback):
        refuse(f"blockfit:{call}:badCallback", f"callback must be callable or None; it is {type(callback).__name__}.")


def _partitions(partitions: Any, b: Any) -> Any:
    """partitions as the gateway reads it: a number is a count, two or more
    numbers are sizes. A sequence of one size is one partition of every
    example, or (any other size) a count no call takes, which the gateway
    refuses in its words."""
    if isinstance(partitions, (list, tuple, np.ndarray)) and np.size(partitions) == 1:
        return 1 if np.ravel(partitions)[0] == np.size(b) else -1
    return partitions


def train(X: Features, b: Any, ids: Any, beta: float, *, P: Any = None, passes: int = 1000, tol: float = 1e-3,
          seed: int = 0, seconds: Optional[float] = None, shrinking: bool = True, dim: Optional[int] = None,
          alpha: Any = None, partitions: Any = None, loss: str = "hinge", weights: Any = None,
          verbose: bool = False, callback: Optional[Callable[[dict], Any]] = None, _cancel: Optional[threading.Event] = None, _label: str = "",
          _warn: bool = True) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Trains to a stated accuracy, certified by the duality gap.

    Minimises ``1/2 |w|^2 + beta * sum over groups of the group's largest
    hinge max(0, b[e] - w . x_e)`` (or, with ``loss='squared_hinge'``,
    ``beta * sum over examples of max(0, b[e] - w . x_e)**2``; with
    ``loss='logistic'``, ``beta * sum over examples of log(1 + exp(b[e] -
    w . x_e))``), with the
    weights in ``P`` kept at 0 or above, by passes of dual coordinate descent with shrinking, until the
    duality gap is at most ``tol`` of the primal: the model is then within
    that fraction of the optimum. With ``b = 1``, each example its own group
    and the labels folded into the columns, it is the linear SVM without
    bias, C = beta (:class:`blockfit.LinearSVM` does all of that for you).

    Parameters
    ----------
    X : scipy.sparse matrix, Compact or numpy.ndarray
        The examples as columns (see :func:`score`).
    b : array_like, shape (N,)
        Finite targets that a float32 holds.
    ids : array_like of whole numbers, shape (R, N) or (N,)
        Column e identifies example e's group (int32's range).
    beta : float
        The group bound: finite, 0 or more.
    P : array_like of integers, optional
        Weights (from 0) kept at 0 or above.
    passes : int, default 1000
        The most passes.
    tol : float, default 1e-3
        Stop when the duality gap is at most ``tol`` times the primal.
    seed : int, default 0
        The visit orders come from it (0 to 2**32 - 1), the same on every
        platform.
    seconds : float, optional
        Stop after the pass during which this much time has gone.
    shrinking : bool, default True
        Set aside examples at 0 with a positive gradient until a check of
        the gap needs them again.
    dim : int, optional
        The length of ``w``; by default the rows of a SciPy matrix, else
        the largest index any column names.
    alpha : array_like, shape (N,), optional
        A warm start: ``info["alpha"]`` of an earlier call. It must be
        feasible: finite, 0 or more, each group's duals summing to at most
        its group's bound (``beta``, times the weight when weighted; the
        squared hinge has no upper bound).
    partitions : int or sequence of int, optional
        Train in partitions on the threads: a count of equal contiguous
        ranges of the examples, or the sizes of two or more ranges in
        order. Each round, every partition takes a pass over its own
        examples against the shared model, and their summed change is
        taken at the scale a line search finds; a group's examples must
        lie in one partition. The rounds stay near one partition's passes
        where the partitions share few features (long blocks), and grow
        several times where they share many (text). The same partitions
        and seed give the same bits on any machine and thread count (and
        in :func:`blockfit.dask.train`); 1 is the solver on its own. By
        default the data choose: 16 equal ranges where they pay (at least
        4,096 examples and 2**22 stored elements, no group split, and
        first four rounds whose changes overlap by at most 2: long
        blocks), else one; ``info["partitions"]`` says which. The choice never depends
        on the machine, so every machine gives the same model.
    loss : {'hinge', 'squared_hinge', 'logistic'}, default 'hinge'
        The grouped hinge above, the squared hinge or logistic regression,
        whose groups must each be one example (the squared hinge's dual
        has no upper bound and a diagonal term; the logistic dual's
        duals stay inside their bounds, nothing is shrunk and it trains
        in one partition).
    weights : array_like, shape (N,), optional
        Each example's weight: its group's bound is ``beta`` times it
        (finite, 0 or more, equal within a group). Exact per-example
        costs, as ``sample_weight`` and ``class_weight`` give.
    verbose : bool, default False
        Show a progress bar of the gap against ``tol``.
    callback : callable, optional
        Called with each check's record: a dict of ``pass``, ``seconds``,
        ``primal``, ``dual``, ``gap`` and ``active``.

    Returns
    -------
    w : numpy.ndarray of float64, shape (dim,)
        The model of the returned duals.
    info : dict
        ``alpha`` (the duals), ``passes``, ``converged``, ``stopped``
        ('converged', 'passes' or 'seconds'), ``primal``, ``dual`` and
        ``gap`` of the returned model, ``checks`` (one row per check of
        the gap: a record array of pass, seconds, primal, dual, gap), per
        pass ``active`` (examples visited) and ``seconds``, and
        ``partitions``, how many the run took.

    Raises
    ------
    BlockfitValueError, BlockfitTypeError
        A bad argument or option, before any pass (identifiers
        ``blockfit:train:...``, the same as MATLAB/Octave's
        ``blockfit_train``), NaN or infinite values in X included.
    KeyboardInterrupt
        Ctrl-C: the run stops after the pass under way.

    Warns
    -----
    ConvergenceWarning
        The run stopped at its ``passes`` or ``seconds`` limit with the
        gap above ``tol`` (``info["converged"]`` is False).

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, blockfit
    >>> F = sp.csc_matrix(np.array([[2.0, 1.0, -2.0, -1.0], [0.0, 1.0, 0.0, -1.0]]))
    >>> y = np.array([1, 1, -1, -1])
    >>> w, info = blockfit.train(F @ sp.diags(y), np.ones(4), np.arange(4), 10.0, tol=1e-9)
    >>> np.round(w, 3).tolist(), info["converged"]
    ([0.5, 0.5], True)
    """
    _check_callback(callback, "train")
    features, rows = _features(X, "train")
    if dim is None and rows is not None:
        dim = rows
    ids_a = _option(ids)
    if isinstance(ids_a, np.ndarray) and ids_a.ndim == 1:
        ids_a = ids_a.reshape(1, -1)
    if not isinstance(features, dict) and features.dtype != np.float32:
        refuse("blockfit:train:badFeatures", "X must be a real single matrix of block-sparse columns, or their "
                                             "compact form (blockfit.pack).")
    data, starts = _matrix_arrays(features, "train")
    # the library checks every option; the progress only reads what passed
    progress = _Progress(float(tol) if isinstance(tol, (int, float, np.number)) and tol > 0 else 1e-3,
                         isinstance(verbose, (bool, np.bool_, int, np.integer)) and bool(verbose), callback, _cancel,
                         _label)
    try:
        w_out, alpha_out, records, stop, parts = _direct(
            "train", _host.train, data, starts, _option(b), ids_a, _option(beta), dim=_option(dim),
            P=_one_based(P), passes=_option(passes), tol=_option(tol), seconds=_option(seconds),
            shrinking=_option(shrinking), seed=_option(seed), verbose=_option(verbose), alpha=_option(alpha),
            partitions=_option(_partitions(partitions, b)), loss=loss, weights=_option(weights), progress=progress)
    finally:
        progress.close()
    info = _train_info(records, alpha_out, stop)
    info["partitions"] = parts
    if _warn:
        _warn_short(info, float(tol), "blockfit.train")
    return w_out, info


def _one_based(P: Any) -> Any:
    """P's weights (from 0) as the library counts them, from 1; what is not
    numbers goes as it is, for the library to refuse."""
    a = _option(P)
    return a if a is None or a.dtype.kind not in "biuf" else _native(a.astype(np.float64) + 1.0)


def _train_info(records: np.ndarray, alpha: np.ndarray, code: int) -> Dict[str, Any]:
    """train's info from the records of the passes (a record array of
    pass, seconds, active, checked, primal, dual, gap), the duals and the
    stop code."""
    stopped = ("converged", "passes", "seconds", "cancelled")[code - 1]
    checked = records[records["checked"]]
    checks = np.rec.fromarrays([checked["pass"], checked["seconds"], checked["primal"], checked["dual"],
                                checked["gap"]], names=["pass", "seconds", "primal", "dual", "gap"])
    last = records[-1] if records.shape[0] else None
    figure = (lambda name: float(last[name])) if last is not None else (lambda name: math.nan)  # noqa: E731
    return {"alpha": alpha, "passes": int(records.shape[0]), "converged": code == 1, "stopped": stopped,
            "primal": figure("primal"), "dual": figure("dual"), "gap": figure("gap"), "checks": checks,
            "active": records["active"].astype(np.int64), "seconds": records["seconds"].copy()}
