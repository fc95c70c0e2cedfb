"""A linear support vector machine as a scikit-learn estimator, trained by
blockfit's certified dual coordinate descent."""
from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, List, Optional

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils import check_random_state
from sklearn.utils.extmath import safe_sparse_dot
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _host
from ._calls import pack, train
from ._compact import Compact


def _with_constant_row(F: sp.csc_matrix, value: float) -> sp.csc_matrix:
    """F (sorted indices) with one more row, every entry `value`: one more
    stored value at the end of each column, in one walk."""
    m, n = F.shape
    ends = F.indptr[1:]
    data = np.insert(F.data, ends, value)
    indices = np.insert(F.indices, ends, m)
    return sp.csc_matrix((data, indices, F.indptr + np.arange(n + 1)), shape=(m + 1, n))


class _LabelFolds:
    """The examples packed once, and for each problem the same columns with
    the labels folded in (column e times y_e): the values' signs flipped
    in one compiled pass, not packed again. A single problem is packed once
    with its labels folded in beforehand."""

    def __init__(self, F: sp.csc_matrix, problems: int):
        self.F = F
        self.packed = None if problems == 1 else pack(F, compact=True)

    def signed(self, sign: np.ndarray) -> Compact:
        if self.packed is None:
            F = self.F
            F.data *= np.repeat(sign, np.diff(F.indptr))  # our own copy, used once
            return pack(F, compact=True)
        starts = self.packed._gateway_form()["starts"]
        return Compact.from_matlab(_host.fold_signs(self.packed.data, starts, sign < 0), starts,
                                   self.packed.n_features)


class LinearSVM(ClassifierMixin, BaseEstimator):
    """Linear support vector machine (hinge loss, L2 penalty), one-vs-rest
    for more than two classes, trained to a certified accuracy.

    Each class's problem, ``min 1/2 |w|^2 + C * sum_i max(0, 1 - y_i (w .
    x_i + b))``, is solved through its dual by passes of coordinate descent
    with shrinking, until the duality gap is at most ``tol`` of the primal:
    the model is then within that fraction of the optimum, and
    ``dual_gap_`` says how close it came. Features are stored as float32
    (the values are rounded to the nearest), every sum is formed in
    double precision in a fixed order, and the same data, ``random_state``
    and parameters give the same bits on every machine and thread count.

    Parameters
    ----------
    C : float, default 1.0
        The weight of the hinge losses against the penalty.
    fit_intercept : bool, default True
        Learn an intercept, as a constant feature of value
        ``intercept_scaling`` whose weight is penalized like the others.
    intercept_scaling : float, default 1.0
        The value of that constant feature (rounded to float32); larger
        values penalize the intercept less.
    tol : float, default 1e-3
        Stop when the duality gap is at most ``tol`` times the primal.
    max_passes : int, default 1000
        The most passes over the data per class.
    seconds : float, optional
        Stop a class's training after the pass during which this much time
        has gone.
    positive : array_like of int, optional
        Feature indices whose weights are kept at 0 or above.
    random_state : int, RandomState instance or None, default None
        Seeds the visit orders; None is the seed 0 (results never depend
        on global state).
    verbose : bool, default False
        Show a progress bar per class (tqdm).
    n_jobs : int, optional
        How many classes are trained at the same time (threads; each
        training also uses every core for its gap checks). None: 1; -1:
        as many as there are classes.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_iter_ : int
        The most passes any class took.
    dual_gap_ : ndarray of shape (1,) or (n_classes,)
        Each problem's certified relative duality gap (gap / primal).
    n_features_in_ : int

    Examples
    --------
    >>> import numpy as np, blockfit
    >>> X = np.array([[2.0, 0.0], [1.0, 1.0], [-2.0, 0.0], [-1.0, -1.0]])
    >>> clf = blockfit.LinearSVM(C=10.0, fit_intercept=False, tol=1e-9).fit(X, ["a", "a", "b", "b"])
    >>> np.round(clf.coef_, 3).tolist(), clf.predict([[3.0, 1.0]]).tolist()
    ([[-0.5, -0.5]], ['a'])
    """

    def __init__(self, C: float = 1.0, *, fit_intercept: bool = True, intercept_scaling: float = 1.0,
                 tol: float = 1e-3, max_passes: int = 1000, seconds: Optional[float] = None, positive: Any = None,
                 random_state: Any = None, verbose: bool = False, n_jobs: Optional[int] = None):
        self.C = C
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.tol = tol
        self.max_passes = max_passes
        self.seconds = seconds
        self.positive = positive
        self.random_state = random_state
        self.verbose = verbose
        self.n_jobs = n_jobs

    def _seed(self) -> int:
        if self.random_state is None:
            return 0
        if isinstance(self.random_state, (int, np.integer)) and 0 <= self.random_state < 2 ** 32:
            return int(self.random_state)
        return int(check_random_state(self.random_state).randint(0, 2 ** 32 - 1, dtype=np.int64))

    def _check_parameters(self) -> None:
        if not (isinstance(self.C, (int, float, np.number)) and 0 <= self.C < np.inf):
            raise ValueError(f"C must be a finite number, 0 or more; got {self.C!r}.")
        if not (isinstance(self.intercept_scaling, (int, float, np.number)) and 0 < self.intercept_scaling < np.inf):
            raise ValueError(f"intercept_scaling must be a positive number; got {self.intercept_scaling!r}.")
        if not (isinstance(self.tol, (int, float, np.number)) and self.tol > 0):
            raise ValueError(f"tol must be a positive number; got {self.tol!r}.")
        if not (isinstance(self.max_passes, (int, np.integer)) and self.max_passes >= 1):
            raise ValueError(f"max_passes must be a whole number from 1; got {self.max_passes!r}.")

    def fit(self, X: Any, y: Any) -> "LinearSVM":
        """Train one problem (two classes) or one per class (one-vs-rest).

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Labels of any type.

        Returns
        -------
        self

        Raises
        ------
        ValueError
            Bad parameters, fewer than two classes, or data scikit-learn's
            checks refuse (NaN, infinities, empty).
        KeyboardInterrupt
            Ctrl-C: every class's training stops after its pass under way.
        """
        self._check_parameters()
        X, y = self._validate_data(X, y, accept_sparse=True, dtype=np.float64, y_numeric=False)
        check_classification_targets(y)
        self.classes_ = np.unique(y)
        if self.classes_.size < 2:
            raise ValueError(f"LinearSVM needs samples of at least two classes; the data has one class: "
                             f"{self.classes_[0]!r}.")
        n, d = X.shape
        # features x examples, compressed by example (our own copy), the
        # values as float32 holds them, the intercept as one more feature
        F = sp.csc_matrix(X.T, copy=True) if sp.issparse(X) else sp.csc_matrix(np.asarray(X).T)
        F.data = F.data.astype(np.float32).astype(np.float64)
        F.eliminate_zeros()
        F.sort_indices()
        scaling = float(np.float32(self.intercept_scaling))
        if self.fit_intercept:
            F = _with_constant_row(F, scaling)
        problems = [self.classes_[1]] if self.classes_.size == 2 else list(self.classes_)
        folds = _LabelFolds(F, len(problems))
        positive = None if self.positive is None else np.asarray(self.positive, dtype=np.int64).reshape(-1)
        cancel = threading.Event()
        seed = self._seed()

        def solve(k: int):
            Z = folds.signed(np.where(y == problems[k], 1.0, -1.0))
            label = f"class {problems[k]!r}" if len(problems) > 1 else "LinearSVM"
            return train(Z, np.ones(n, np.float32), np.arange(n, dtype=np.int32), float(self.C), P=positive,
                         passes=self.max_passes, tol=self.tol, seed=seed, seconds=self.seconds, dim=F.shape[0],
                         verbose=self.verbose, _cancel=cancel, _label=label)

        jobs = 1 if self.n_jobs is None else len(problems) if self.n_jobs < 0 else max(1, int(self.n_jobs))
        if jobs == 1 or len(problems) == 1:
            results = [solve(k) for k in range(len(problems))]
        else:
            with ThreadPoolExecutor(max_workers=min(jobs, len(problems))) as pool:
                futures = [pool.submit(solve, k) for k in range(len(problems))]
                try:
                    results = [f.result() for f in futures]
                except BaseException:
                    cancel.set()  # Ctrl-C reaches this thread alone: the others stop after their pass
                    raise
        W = np.vstack([w for w, _ in results])
        self.coef_ = np.ascontiguousarray(W[:, :d])
        self.intercept_ = W[:, d] * scaling if self.fit_intercept else np.zeros(W.shape[0])
        self.n_iter_ = max(info["passes"] for _, info in results)
        self.dual_gap_ = np.array([info["gap"] / info["primal"] if info["primal"] > 0 else 0.0
                                   for _, info in results])
        return self

    def decision_function(self, X: Any) -> np.ndarray:
        """Signed distances to each class's hyperplane (times |w|).

        Returns
        -------
        ndarray of shape (n_samples,) for two classes, else (n_samples, n_classes)
        """
        check_is_fitted(self)
        X = self._validate_data(X, accept_sparse=True, dtype=np.float64, reset=False)
        scores = safe_sparse_dot(X, self.coef_.T, dense_output=True) + self.intercept_
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X: Any) -> np.ndarray:
        """The class of each sample: the positive side for two classes, the
        largest decision value for more."""
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores > 0).astype(int)]
        return self.classes_[np.argmax(scores, axis=1)]

    def _more_tags(self):
        return {"requires_y": True}
