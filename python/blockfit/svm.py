"""A linear support vector machine as a scikit-learn estimator, trained by
blockfit's certified dual coordinate descent."""
from __future__ import annotations

import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, List, Optional

import numpy as np
import scipy.sparse as sp
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.extmath import safe_sparse_dot
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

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


# What scikit-learn's check of the data records of them on the estimator.
_DATA_RECORDS = ("n_features_in_", "feature_names_in_")


class _LinearClassifier(ClassifierMixin, BaseEstimator):
    """What the linear classifiers share: one problem for two classes, or
    one per class against the rest, each trained by blockfit.train with
    the labels folded into the examples, every sample its own group and
    its bound C times its weights, to a certified duality gap. A subclass
    names its loss (_training_loss) and the margin its losses are of
    (_target: b)."""

    _target = 1.0
    _losses = ("squared_hinge", "hinge")

    def _training_loss(self) -> str:
        return self.loss

    def _seed(self) -> int:
        if self.random_state is None:
            return 0
        if isinstance(self.random_state, (int, np.integer)) and 0 <= self.random_state < 2 ** 32:
            return int(self.random_state)
        return int(check_random_state(self.random_state).randint(0, 2 ** 32 - 1, dtype=np.int64))

    def _check_parameters(self) -> None:
        if not (isinstance(self.C, (int, float, np.number)) and 0 <= self.C < np.inf):
            raise ValueError(f"C must be a finite number, 0 or more; got {self.C!r}.")
        if self._training_loss() not in self._losses:
            raise ValueError(f"loss must be 'squared_hinge' or 'hinge'; got {self._training_loss()!r}.")
        if not (self.class_weight is None or self.class_weight == "balanced" or isinstance(self.class_weight, dict)):
            raise ValueError(f"class_weight must be None, 'balanced' or a dict of label: weight; got "
                             f"{self.class_weight!r}.")
        if not (isinstance(self.intercept_scaling, (int, float, np.number))
                and 0 < self.intercept_scaling <= np.finfo(np.float32).max):
            raise ValueError(f"intercept_scaling must be a positive number that float32 holds; got "
                             f"{self.intercept_scaling!r}.")
        if not (isinstance(self.tol, (int, float, np.number)) and self.tol > 0):
            raise ValueError(f"tol must be a positive number; got {self.tol!r}.")
        for name in ("max_iter", "max_passes"):
            value = getattr(self, name, None)
            if not ((value is None and name == "max_passes")
                    or (isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value >= 1)):
                raise ValueError(f"{name} must be a whole number from 1; got {value!r}.")
        if not (self.n_jobs is None or (isinstance(self.n_jobs, (int, np.integer))
                                        and not isinstance(self.n_jobs, bool) and self.n_jobs != 0)):
            raise ValueError(f"n_jobs must be None or a whole number other than 0; got {self.n_jobs!r}.")
        if not isinstance(self.warm_start, (bool, np.bool_)):
            raise ValueError(f"warm_start must be True or False; got {self.warm_start!r}.")
        if not (self.seconds is None or (isinstance(self.seconds, (int, float, np.number)) and self.seconds > 0)):
            raise ValueError(f"seconds must be None or a positive number; got {self.seconds!r}.")

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "_LinearClassifier":
        """Train one problem (two classes) or one per class (one-vs-rest).

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Labels of any type.
        sample_weight : array-like of shape (n_samples,), optional
            Multiplies ``C`` for each sample (finite, 0 or more; a sample
            of weight 0 takes no part): exact, the same problem as that
            many copies of a sample of whole weight.

        Returns
        -------
        self

        Raises
        ------
        ValueError
            Bad parameters or weights, fewer than two classes, values beyond
            float32's range, or data scikit-learn's checks refuse (NaN,
            infinities, empty). A fit that raises leaves the estimator as
            it was.
        KeyboardInterrupt
            Ctrl-C: every class's training stops after its pass under way.

        Warns
        -----
        ConvergenceWarning
            Some classes stopped at ``max_passes`` or ``seconds`` with the
            gap above ``tol``; the message names them.
        """
        # every attribute is set at the end, so a fit that fails leaves the
        # estimator as it was
        self._check_parameters()
        X, y, records = self._checked_data(X, y)
        check_classification_targets(y)
        classes = np.unique(y)
        if classes.size < 2:
            raise ValueError(f"{type(self).__name__} needs samples of at least two classes; the data has one class: "
                             f"{classes[0]!r}.")
        n, d = X.shape
        weights = self._sample_weights(sample_weight, X)
        # features x examples, compressed by example (our own copy), the
        # values as float32 holds them, the intercept as one more feature
        F = sp.csc_matrix(X.T, copy=True) if sp.issparse(X) else sp.csc_matrix(np.asarray(X).T)
        with np.errstate(over="ignore"):
            F.data = F.data.astype(np.float32).astype(np.float64)
        if not np.isfinite(F.data).all():
            raise ValueError(f"X holds values beyond float32's range (at most {np.finfo(np.float32).max:g} in "
                             f"magnitude), where the features are stored; scale X first.")
        F.eliminate_zeros()
        F.sort_indices()
        scaling = float(np.float32(self.intercept_scaling))
        if self.fit_intercept:
            F = _with_constant_row(F, scaling)
        problems = [classes[1]] if classes.size == 2 else list(classes)
        passes = self.max_iter
        if getattr(self, "max_passes", None) is not None:
            warnings.warn("max_passes is now max_iter, as scikit-learn names it; max_passes will go in a later "
                          "release.", FutureWarning, stacklevel=2)
            passes = self.max_passes
        folds = _LabelFolds(F, len(problems))
        positive = None if self.positive is None else np.asarray(self.positive, dtype=np.int64).reshape(-1)
        cancel = threading.Event()
        seed = self._seed()
        warm = getattr(self, "_duals", None) if self.warm_start else None
        if warm is not None and not (warm[0].shape == classes.shape and np.array_equal(warm[0], classes)
                                     and warm[1].shape == (len(problems), n)):
            warm = None

        by_class = self._class_weights(classes, y)
        loss = self._training_loss()

        def solve(k: int):
            positive_side = y == problems[k]
            Z = folds.signed(np.where(positive_side, 1.0, -1.0))
            label = f"class {problems[k]!r}" if len(problems) > 1 else type(self).__name__
            costs = self._problem_weights(weights, by_class, positive_side, classes, problems[k], y)
            start = None if warm is None else warm[1][k]
            if start is not None:  # within each dual's bound: C_i; the squared hinge's none, or 0
                bound = float(self.C) * (np.ones(n) if costs is None else costs)
                start = np.where(bound > 0, start, 0.0) if loss == "squared_hinge" else np.minimum(start, bound)
            return train(Z, np.full(n, self._target, np.float32), np.arange(n, dtype=np.int32), float(self.C),
                         P=positive, passes=passes, tol=self.tol, seed=seed, seconds=self.seconds, dim=F.shape[0],
                         alpha=start, loss=loss, weights=costs, verbose=self.verbose, _cancel=cancel,
                         _label=label, _warn=False)

        jobs = effective_n_jobs(self.n_jobs)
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
        short = [problems[k] for k, (_, info) in enumerate(results) if not info["converged"]]
        if short:
            named = ", ".join(repr(c) for c in short[:10]) + (", ..." if len(short) > 10 else "")
            warnings.warn(f"{type(self).__name__} stopped short of tol={self.tol:g} for {len(short)} of {len(problems)} "
                          f"problem(s) (classes {named}): their models are not certified; raise max_iter "
                          f"(or seconds), or loosen tol.", ConvergenceWarning, stacklevel=2)
        W = np.vstack([w for w, _ in results])
        self.classes_ = classes
        self.__dict__.update(records)
        self.coef_ = np.ascontiguousarray(W[:, :d])
        self.intercept_ = W[:, d] * scaling if self.fit_intercept else np.zeros(W.shape[0])
        self.n_iter_ = max(info["passes"] for _, info in results)
        self.dual_gap_ = np.array([info["gap"] / info["primal"] if info["primal"] > 0 else 0.0
                                   for _, info in results])
        self._duals = (classes, np.vstack([info["alpha"] for _, info in results]))
        return self

    def _sample_weights(self, sample_weight: Any, X: Any) -> Optional[np.ndarray]:
        """sample_weight checked (None: none)."""
        if sample_weight is None:
            return None
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64)
        if not (np.isfinite(weights).all() and (weights >= 0).all()):
            raise ValueError("sample_weight must hold finite weights, 0 or more.")
        return weights

    def _class_weights(self, classes: np.ndarray, y: np.ndarray) -> Optional[np.ndarray]:
        """Each class's weight, in classes' order (None: none)."""
        if self.class_weight is None:
            return None
        if isinstance(self.class_weight, dict):
            unknown = [c for c in self.class_weight if not np.isin(c, classes)]
            if unknown:
                raise ValueError(f"class_weight names labels that are not classes of y: {unknown!r}.")
        weights = compute_class_weight(self.class_weight, classes=classes, y=y)
        if not (np.isfinite(weights).all() and (weights >= 0).all()):
            raise ValueError("class_weight must hold finite weights, 0 or more.")
        return weights

    def _problem_weights(self, weights: Optional[np.ndarray], by_class: Optional[np.ndarray],
                         positive_side: np.ndarray, classes: np.ndarray, positive: Any,
                         y: np.ndarray) -> Optional[np.ndarray]:
        """Each sample's weight in the problem of class `positive`: its
        sample weight times its class's (two classes), or times the
        positive class's for the positives and 1 for the rest
        (one-vs-rest), as LinearSVC weighs them."""
        if by_class is None:
            return weights
        if classes.size == 2:
            mine = by_class[np.searchsorted(classes, y)]
        else:
            mine = np.where(positive_side, by_class[np.searchsorted(classes, positive)], 1.0)
        return mine if weights is None else mine * weights

    def sparsify(self) -> "_LinearClassifier":
        """coef_ as a SciPy sparse matrix (CSR), for models of many zero
        weights; predictions are unchanged. Returns self."""
        check_is_fitted(self)
        if not sp.issparse(self.coef_):
            self.coef_ = sp.csr_matrix(self.coef_)
        return self

    def densify(self) -> "_LinearClassifier":
        """coef_ as a NumPy array again (the default form). Returns self."""
        check_is_fitted(self)
        if sp.issparse(self.coef_):
            self.coef_ = np.ascontiguousarray(self.coef_.toarray())
        return self

    def _checked_data(self, X: Any, y: Any):
        """X and y as scikit-learn checks them; what the check records of
        the data (n_features_in_, feature_names_in_) is kept aside and set
        by fit once the fit has succeeded."""
        kept = {k: self.__dict__[k] for k in _DATA_RECORDS if k in self.__dict__}
        try:
            X, y = self._validate_data(X, y, accept_sparse=True, dtype=np.float64, y_numeric=False)
            return X, y, {k: self.__dict__[k] for k in _DATA_RECORDS if k in self.__dict__}
        finally:
            for k in _DATA_RECORDS:
                self.__dict__.pop(k, None)
            self.__dict__.update(kept)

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
        # a weight of 0 and a sample removed give the same problem, solved
        # to within tol by passes in other orders: the same to within tol,
        # not to the check's 1e-7 (LinearSVC is marked so for its own reason)
        return {"requires_y": True,
                "_xfail_checks": {"check_sample_weights_invariance": "the same problem, solved to within tol in "
                                                                     "other visit orders"}}


class LinearSVM(_LinearClassifier):
    """Linear support vector machine (squared hinge or hinge loss, L2
    penalty), one-vs-rest for more than two classes, trained to a certified
    accuracy.

    Each class's problem, ``min 1/2 |w|^2 + sum_i C_i max(0, 1 - y_i (w .
    x_i + b))`` (squared for ``loss='squared_hinge'``), ``C_i`` being ``C``
    times the sample's weight and its class's, is solved through its dual
    by passes of coordinate descent
    with shrinking, until the duality gap is at most ``tol`` of the primal:
    the model is then within that fraction of the optimum, and
    ``dual_gap_`` says how close it came. Features are stored as float32
    (the values are rounded to the nearest), every sum is formed in
    double precision in a fixed order, and the same data, ``random_state``
    and parameters give the same bits on every machine and thread count.

    Parameters
    ----------
    C : float, default 1.0
        The weight of the losses against the penalty.
    loss : {'squared_hinge', 'hinge'}, default 'squared_hinge'
        The loss of each sample, as scikit-learn's LinearSVC names it (and
        with its default).
    class_weight : dict, 'balanced' or None, default None
        Multiplies ``C`` for the samples of a class: ``{label: weight}``
        (unnamed classes 1), or 'balanced', ``n_samples / (n_classes *
        count of the class)``. As LinearSVC weighs them: with two classes
        each sample by its class; one-vs-rest, each class's positives by
        its weight and the rest by 1.
    fit_intercept : bool, default True
        Learn an intercept, as a constant feature of value
        ``intercept_scaling`` whose weight is penalized like the others.
    intercept_scaling : float, default 1.0
        The value of that constant feature (rounded to float32); larger
        values penalize the intercept less.
    tol : float, default 1e-3
        Stop when the duality gap is at most ``tol`` times the primal.
    max_iter : int, default 1000
        The most passes over the data per class.
    max_passes : int, optional
        Deprecated: the former name of ``max_iter``; when given, it is used
        and warns (FutureWarning).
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
    warm_start : bool, default False
        Start each problem from the duals of the previous fit, where that
        fit had the same classes and as many samples (else from zero):
        refitting with another ``C`` or ``tol`` on the same data takes few
        passes. Duals above a smaller ``C`` are clipped to it, which keeps
        them feasible.
    n_jobs : int, optional
        How many classes are trained at the same time (threads; each
        training also uses every core for its gap checks), counted as
        joblib counts them: None is 1, -1 every core, -2 every core but
        one, and so on; never more than there are classes. The model is
        the same whatever the count.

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
    ([[-0.5, -0.488]], ['a'])
    """

    def __init__(self, C: float = 1.0, *, loss: str = "squared_hinge", class_weight: Any = None,
                 fit_intercept: bool = True, intercept_scaling: float = 1.0,
                 tol: float = 1e-3, max_iter: int = 1000, seconds: Optional[float] = None, positive: Any = None,
                 random_state: Any = None, verbose: bool = False, n_jobs: Optional[int] = None,
                 warm_start: bool = False, max_passes: Optional[int] = None):
        self.C = C
        self.loss = loss
        self.class_weight = class_weight
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.tol = tol
        self.max_iter = max_iter
        self.max_passes = max_passes
        self.seconds = seconds
        self.positive = positive
        self.random_state = random_state
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.warm_start = warm_start
