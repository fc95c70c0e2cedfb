"""Logistic regression as a scikit-learn estimator, trained by blockfit's
certified dual coordinate descent."""
from __future__ import annotations

from typing import Any, Optional

import numpy as np
from scipy.special import expit

from .svm import _LinearClassifier


class LogisticRegression(_LinearClassifier):
    """Logistic regression (L2 penalty), one-vs-rest for more than two
    classes, trained to a certified accuracy.

    Each class's problem, ``min 1/2 |w|^2 + sum_i C_i log(1 + exp(-y_i (w .
    x_i + b)))``, ``C_i`` being ``C`` times the sample's weight and its
    class's, is solved through its dual by passes of coordinate descent,
    each step a few Newton steps on its one-variable problem, until the
    duality gap is at most ``tol`` of the primal: the model is then within
    that fraction of the optimum, and ``dual_gap_`` says how close it came.
    It is the problem of scikit-learn's ``LogisticRegression(
    solver='liblinear', multi_class='ovr')``, whose intercept is penalized
    as here. Features are stored as float32, every sum is formed in double
    precision in a fixed order, and the same data, ``random_state`` and
    parameters give the same bits on every machine and thread count.

    Parameters
    ----------
    C : float, default 1.0
        The weight of the losses against the penalty.
    class_weight : dict, 'balanced' or None, default None
        Multiplies ``C`` for the samples of a class, as in
        :class:`LinearSVM`.
    fit_intercept : bool, default True
        Learn an intercept, as a constant feature of value
        ``intercept_scaling`` whose weight is penalized like the others.
    intercept_scaling : float, default 1.0
        The value of that constant feature (rounded to float32).
    tol : float, default 1e-3
        Stop when the duality gap is at most ``tol`` times the primal.
    max_iter : int, default 1000
        The most passes over the data per class.
    seconds : float, optional
        Stop a class's training after the pass during which this much time
        has gone.
    positive : array_like of int, optional
        Feature indices whose weights are kept at 0 or above.
    random_state : int, RandomState instance or None, default None
        Seeds the visit orders; None is the seed 0.
    verbose : bool, default False
        Show a progress bar per class (tqdm).
    warm_start : bool, default False
        Start each problem from the duals of the previous fit, where that
        fit had the same classes and as many samples.
    n_jobs : int, optional
        How many classes are trained at the same time, counted as joblib
        counts them; the model is the same whatever the count.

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
    >>> clf = blockfit.LogisticRegression(C=10.0, tol=1e-9).fit(X, ["a", "a", "b", "b"])
    >>> clf.predict([[3.0, 1.0]]).tolist(), np.round(clf.predict_proba([[0.5, 0.0]]), 3).tolist()
    (['a'], [[0.721, 0.279]])
    """

    _target = 0.0
    _losses = ("logistic",)

    def __init__(self, C: float = 1.0, *, class_weight: Any = None, fit_intercept: bool = True,
                 intercept_scaling: float = 1.0, tol: float = 1e-3, max_iter: int = 1000,
                 seconds: Optional[float] = None, positive: Any = None, random_state: Any = None,
                 verbose: bool = False, n_jobs: Optional[int] = None, warm_start: bool = False):
        self.C = C
        self.class_weight = class_weight
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.tol = tol
        self.max_iter = max_iter
        self.seconds = seconds
        self.positive = positive
        self.random_state = random_state
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.warm_start = warm_start

    def _training_loss(self) -> str:
        return "logistic"

    def predict_proba(self, X: Any) -> np.ndarray:
        """The probability of each class: for two classes the logistic of
        the decision value and its complement; for more, each class's
        logistic against the rest, normalized to sum to 1 (as
        scikit-learn's one-vs-rest models give them).

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            p = expit(scores)
            return np.column_stack([1.0 - p, p])
        p = expit(scores)
        return p / p.sum(axis=1, keepdims=True)

    def predict_log_proba(self, X: Any) -> np.ndarray:
        """The logarithms of predict_proba."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))
