"""The compact form of a feature matrix."""
from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import numpy as np

from ._errors import refuse

_MOST_ELEMENTS = 2 ** 32 - 2  # the 1-based starts of MATLAB's form are uint32


class Compact:
    """A feature matrix in the compact form: its block-sparse columns back
    to back, with nothing between them.

    Parameters
    ----------
    data : numpy.ndarray of float32, shape (elements,)
        The columns, one after the other. A column is a block count, then
        for each block its first and last feature index (counted from 1,
        inclusive: the block format's own numbering, the same in every
        language) and its values.
    starts : array of integers, shape (n_examples + 1,)
        Where each column starts in ``data``, counted from 0: column ``j``
        is ``data[starts[j]:starts[j + 1]]``. ``starts[0]`` is 0, the last
        is ``data.size``, and every column holds at least its block count.
    n_features : int, optional
        How many features the columns may name; by default the largest
        index any column names (found on first use).

    Raises
    ------
    BlockfitTypeError
        ``data`` is not float32 or ``starts`` not integers
        (``blockfit:compact:badCompact``).
    BlockfitValueError
        ``starts`` do not mark columns of ``data`` (``blockfit:compact:badStarts``).

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> C = blockfit.pack(np.array([[0.0, 1.0], [2.0, 0.0]]), compact=True)
    >>> C.n_features, C.n_examples, C.starts.tolist()
    (2, 2, [0, 4, 8])
    >>> C.data.tolist()
    [1.0, 2.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0]
    """

    def __init__(self, data: Any, starts: Any, n_features: Optional[int] = None):
        data = np.asarray(data)
        starts = np.asarray(starts)
        if data.ndim != 1 or data.dtype.kind != "f" or data.dtype.itemsize != 4:
            refuse("blockfit:compact:badCompact", f"data must be a float32 vector, not {data.dtype} of shape "
                                                  f"{data.shape} (blockfit.pack makes one).")
        if starts.ndim != 1 or starts.dtype.kind not in "iu" or starts.size < 1:
            refuse("blockfit:compact:badCompact", "starts must be a vector of integers, one more than the columns.")
        if data.size > _MOST_ELEMENTS:
            refuse("blockfit:compact:badStarts", f"data holds {data.size} elements; the compact form holds at most "
                                                 f"{_MOST_ELEMENTS}.")
        wide = starts.astype(np.int64)
        steps = np.diff(wide)
        if wide[0] != 0 or wide[-1] != data.size or (steps.size and steps.min() < 1):
            bad = 0 if wide[0] != 0 else (int(np.flatnonzero(steps < 1)[0]) + 1 if steps.size and steps.min() < 1
                                          else wide.size - 1)
            refuse("blockfit:compact:badStarts",
                   f"starts must rise from 0 to data.size ({data.size}), each column holding at least its block "
                   f"count; starts[{bad}] is {int(wide[bad])}.")
        self._data = np.ascontiguousarray(data, dtype=np.float32)  # native order, one block
        self._one_based = (wide + 1).astype(np.uint32)
        self._n_features = None if n_features is None else int(n_features)

    @classmethod
    def from_matlab(cls, data: Any, starts: Any, n_features: Optional[int] = None) -> "Compact":
        """The compact matrix MATLAB and Octave hold as ``struct('data',
        data, 'starts', starts)``: the same data, ``starts`` counted from 1."""
        return cls(np.asarray(data, dtype=np.float32).reshape(-1),
                   np.asarray(starts, dtype=np.int64).reshape(-1) - 1, n_features)

    def to_matlab(self) -> Dict[str, np.ndarray]:
        """The fields of MATLAB's and Octave's compact struct (for
        ``scipy.io.savemat``): ``data`` and ``starts`` counted from 1."""
        return {"data": self._data.reshape(-1, 1), "starts": self._one_based.reshape(-1, 1)}

    @property
    def data(self) -> np.ndarray:
        """The columns back to back (float32)."""
        return self._data

    @property
    def starts(self) -> np.ndarray:
        """Where each column starts in ``data``, from 0 (int64, n_examples + 1)."""
        return self._one_based.astype(np.int64) - 1

    @property
    def n_examples(self) -> int:
        """The number of columns."""
        return int(self._one_based.size) - 1

    @property
    def n_features(self) -> int:
        """How many features the columns may name."""
        if self._n_features is None:
            from ._calls import unpack
            self._n_features = int(unpack(self).shape[0])
        return self._n_features

    @property
    def shape(self) -> Tuple[int, int]:
        """(n_features, n_examples): the shape of the sparse matrix it holds."""
        return (self.n_features, self.n_examples)

    @property
    def nbytes(self) -> int:
        """Bytes of its arrays (data and starts as the compiled code reads them)."""
        return int(self._data.nbytes + self._one_based.nbytes)

    def _gateway_form(self) -> Dict[str, np.ndarray]:
        """The struct the gateways take: data and 1-based starts."""
        return {"data": self._data, "starts": self._one_based}

    def __reduce__(self):
        return (Compact.from_matlab, (self._data, self._one_based, self._n_features))

    def __repr__(self) -> str:
        features = "?" if self._n_features is None else self._n_features
        return f"Compact({features} features x {self.n_examples} examples in {self._data.size} elements)"
