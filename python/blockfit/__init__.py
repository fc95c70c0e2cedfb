"""blockfit: linear models over block-sparse features, and a two-dimensional
distance transform with quadratic costs, from NumPy and SciPy.

Most users want :class:`LinearSVM` or :class:`LogisticRegression`,
scikit-learn estimators: samples x features in (any SciPy sparse format,
dense arrays, lists), labels of any type, a model certified within
``tol`` of the optimum out.

The calls below it run the same compiled code as the MATLAB/Octave
plug-ins, with the same checks and the same bits:

* :func:`score`, :func:`featsum`: dot products of selected columns with
  weights, and their coefficient-weighted sum;
* :func:`train`: the trainer behind them (grouped hinge, squared hinge
  and logistic losses, weighted examples, weights kept at 0 or above,
  warm starts);
* :func:`dualfit`: one pass of its dual coordinate descent, in place;
* :func:`quadenv`: the distance transform with its argmax maps;
* :func:`pack`, :func:`unpack`, :class:`Compact`: the block-sparse format.

Conventions
-----------
* A feature matrix ``X`` holds one example per column (features x
  examples): a SciPy sparse matrix (values rounded to float32), a
  :class:`Compact`, or a padded float32 array in Fortran order (the bytes
  of the MATLAB/Octave matrix; :func:`pack` makes one, and a C-ordered
  array is refused, never copied).
* Selections, visits, ``P``, index maps and positions count from 0; the
  block headers inside ``X`` keep the format's own 1-based indices.
* What a call only reads may be of any real dtype or a list; the four
  arrays :func:`dualfit` updates in place must be exactly of their dtypes.
* A refused call raises :class:`BlockfitValueError` or
  :class:`BlockfitTypeError` (subclasses of ValueError and TypeError)
  whose ``identifier`` is the plug-ins' (``blockfit:<call>:<what>``).
* A training that stops at its passes or seconds limit short of ``tol``
  warns with :class:`ConvergenceWarning`.
* Calls print nothing unless asked, release the GIL while they compute,
  and stop on Ctrl-C (KeyboardInterrupt) within about a second.
  ``BLOCKFIT_THREADS`` caps the threads one call may use, with the same
  bits for every count.
"""
from __future__ import annotations

from ._calls import dualfit, featsum, pack, quadenv, score, train, unpack
from ._compact import Compact
from ._errors import BlockfitTypeError, BlockfitValueError, ConvergenceWarning

__version__ = "0.1.0"

__all__ = ["LinearSVM", "LogisticRegression", "Compact", "BlockfitValueError", "BlockfitTypeError", "ConvergenceWarning", "score", "featsum", "dualfit",
           "quadenv", "pack", "unpack", "train", "__version__"]


def __getattr__(name: str):
    # scikit-learn is needed by the estimator alone
    if name == "LinearSVM":
        from .svm import LinearSVM
        return LinearSVM
    if name == "LogisticRegression":
        from .logistic import LogisticRegression
        return LogisticRegression
    raise AttributeError(f"module 'blockfit' has no attribute {name!r}")
