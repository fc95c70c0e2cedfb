"""LinearSVM as scikit-learn sees it, against LinearSVC, and stopping long
calls with Ctrl-C."""
import os
import pickle
import signal
import threading
import time
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("sklearn")
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.svm import LinearSVC  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import blockfit as bf  # noqa: E402


@parametrize_with_checks([bf.LinearSVM(), bf.LogisticRegression()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def blobs(seed, n=240, d=12, classes=2, density=1.0):
    """Overlapping Gaussian classes, values a float32 holds."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, classes, n)
    centers = rng.standard_normal((classes, d)) * 1.5
    X = centers[y] + rng.standard_normal((n, d))
    X *= rng.random((n, d)) < density
    return X.astype(np.float32).astype(np.float64), y


def primal(coef, intercept, X, y_pm, C, scaling, loss="hinge", costs=None):
    """The objective LinearSVC and LinearSVM share: the intercept is the
    weight of a constant feature of value scaling, penalized; each
    sample's loss times its weight (costs)."""
    b = intercept / scaling
    h = np.maximum(0.0, 1.0 - y_pm * (X @ coef + intercept))
    terms = h if loss == "hinge" else h * h
    return 0.5 * (coef @ coef + b * b) + C * (terms if costs is None else costs * terms).sum()


def peer_costs(y, classes, positive, class_weight, sample_weight):
    """Each sample's weight in the problem of class `positive`, as
    scikit-learn's liblinear solvers weigh them: by its class (two
    classes); one-vs-rest, the positives alone; times its own."""
    costs = np.ones(y.size) if sample_weight is None else sample_weight.copy()
    if class_weight is None:
        return costs
    by_class = (dict(zip(range(classes), y.size / (classes * np.bincount(y)))) if class_weight == "balanced"
                else class_weight)
    if classes == 2:
        return costs * np.array([by_class.get(c, 1.0) for c in y])
    return costs * np.where(y == positive, by_class.get(positive, 1.0), 1.0)


# (classes, loss, class_weight, weighted samples)
PEER_CASES = [(2, "hinge", None, False), (3, "hinge", None, False), (2, "squared_hinge", None, False),
              (3, "squared_hinge", None, False), (2, "hinge", "balanced", True), (3, "squared_hinge", {0: 3.0}, True),
              (3, "hinge", "balanced", False), (2, "squared_hinge", {1: 0.5}, False)]


@pytest.mark.parametrize("classes, loss, class_weight, weighted", PEER_CASES)
def test_reaches_the_optimum_linearsvc_reaches(classes, loss, class_weight, weighted):
    X, y = blobs(1, classes=classes, density=0.6)
    sample_weight = np.random.default_rng(5).uniform(0, 2, y.size) if weighted else None
    ours = bf.LinearSVM(C=0.5, loss=loss, class_weight=class_weight, tol=1e-9, max_iter=100000).fit(
        sp.csr_matrix(X), y, sample_weight=sample_weight)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # the peer may stop short: we compare objectives
        theirs = LinearSVC(loss=loss, class_weight=class_weight, dual=True, C=0.5, tol=1e-10,
                           max_iter=1000000).fit(X, y, sample_weight=sample_weight)
    assert ours.coef_.shape == theirs.coef_.shape and np.all(ours.dual_gap_ <= 1e-9)
    for k in range(ours.coef_.shape[0]):
        positive = ours.classes_[1] if classes == 2 else ours.classes_[k]
        y_pm = np.where(y == positive, 1.0, -1.0)
        costs = peer_costs(y, classes, positive, class_weight, sample_weight)
        mine = primal(ours.coef_[k], ours.intercept_[k], X, y_pm, 0.5, 1.0, loss, costs)
        peer = primal(theirs.coef_[k], theirs.intercept_[k], X, y_pm, 0.5, 1.0, loss, costs)
        assert mine <= peer * (1 + 1e-8)  # certified within 1e-9: never worse than the peer's
        assert mine == pytest.approx(peer, rel=1e-5)
    assert np.mean(ours.predict(X) == theirs.predict(X)) > 0.98


def estimator(loss, **params):
    """LinearSVM of the loss, or LogisticRegression."""
    if loss == "logistic":
        return bf.LogisticRegression(**params)
    return bf.LinearSVM(loss=loss, **params)


@pytest.mark.parametrize("loss", ["hinge", "squared_hinge", "logistic"])
@pytest.mark.parametrize("classes", [2, 3])
def test_whole_sample_weights_are_repeated_samples(loss, classes):
    """A sample of weight k is k copies of it (0: none): the same problem,
    so the same model to within the certified accuracy."""
    X, y = blobs(2, n=120, classes=classes)
    weights = np.random.default_rng(3).integers(0, 4, y.size)
    kept = np.repeat(np.arange(y.size), weights)
    tight = dict(C=0.7, tol=1e-10, max_iter=100000)
    weighed = estimator(loss, **tight).fit(X, y, sample_weight=weights)
    repeated = estimator(loss, **tight).fit(X[kept], y[kept])
    np.testing.assert_allclose(weighed.coef_, repeated.coef_, atol=1e-4)
    np.testing.assert_allclose(weighed.intercept_, repeated.intercept_, atol=1e-4)
    # a class weight is its samples' weight
    by_class = estimator(loss, class_weight={0: 0.2}, **tight).fit(X, y)
    if classes == 2:
        twice = estimator(loss, **tight).fit(X, y, sample_weight=np.where(y == 0, 0.2, 1.0))
        np.testing.assert_allclose(by_class.coef_, twice.coef_, atol=1e-4)
    else:  # one-vs-rest: only class 0's own problem changes
        plain = estimator(loss, **tight).fit(X, y)
        assert np.array_equal(by_class.coef_[1:], plain.coef_[1:])
        assert not np.allclose(by_class.coef_[0], plain.coef_[0])


@pytest.mark.parametrize("classes, class_weight, weighted", [(2, None, False), (3, None, False),
                                                             (2, "balanced", True), (3, {0: 3.0}, True)])
def test_logistic_regression_reaches_the_optimum_liblinear_reaches(classes, class_weight, weighted):
    from sklearn.linear_model import LogisticRegression
    X, y = blobs(4, classes=classes, density=0.6)
    sample_weight = np.random.default_rng(6).uniform(0, 2, y.size) if weighted else None
    ours = bf.LogisticRegression(C=0.5, class_weight=class_weight, tol=1e-10, max_iter=100000).fit(
        sp.csr_matrix(X), y, sample_weight=sample_weight)
    theirs = LogisticRegression(solver="liblinear", dual=True, multi_class="ovr", C=0.5, class_weight=class_weight,
                                tol=1e-12, max_iter=1000000).fit(X, y, sample_weight=sample_weight)
    assert np.all(ours.dual_gap_ <= 1e-10)
    for k in range(ours.coef_.shape[0]):
        positive = ours.classes_[1] if classes == 2 else ours.classes_[k]
        y_pm = np.where(y == positive, 1.0, -1.0)
        costs = peer_costs(y, classes, positive, class_weight, sample_weight)

        def objective(coef, intercept):
            margins = y_pm * (X @ coef + intercept)
            return 0.5 * (coef @ coef + intercept * intercept) + 0.5 * (costs * np.logaddexp(0.0, -margins)).sum()

        mine, peer = objective(ours.coef_[k], ours.intercept_[k]), objective(theirs.coef_[k], theirs.intercept_[k])
        assert mine <= peer * (1 + 1e-9) and mine == pytest.approx(peer, rel=1e-8)
    proba = ours.predict_proba(X)
    np.testing.assert_allclose(proba, theirs.predict_proba(X), atol=1e-4)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(ours.predict_log_proba(X), np.log(proba))
    assert np.array_equal(ours.classes_[np.argmax(proba, axis=1)], ours.predict(X))


@pytest.mark.parametrize("params, fit_weights, words", [
    ({"loss": "l1"}, None, "loss must be"),
    ({"class_weight": "even"}, None, "class_weight must be"),
    ({"class_weight": {7: 2.0}}, None, "not classes of y"),
    ({"class_weight": {0: -1.0}}, None, "class_weight must hold"),
    ({}, -np.ones(240), "sample_weight must hold"),
    ({}, np.full(240, np.nan), "sample_weight"),
    ({}, np.ones(3), "sample_weight"),
])
def test_bad_losses_and_weights_are_refused_before_any_work(params, fit_weights, words):
    X, y = blobs(1)
    with pytest.raises(ValueError, match=words):
        bf.LinearSVM(**params).fit(X, y, sample_weight=fit_weights)
    if "loss" not in params:
        with pytest.raises(ValueError, match=words):
            bf.LogisticRegression(**params).fit(X, y, sample_weight=fit_weights)


def test_any_input_form_and_label_type_gives_the_same_model():
    X, y = blobs(2, classes=3)
    labels = np.array(["cat", "dog", "eel"])[y]
    reference = bf.LinearSVM(random_state=4).fit(X, labels)
    for form in (X.tolist(), sp.csr_matrix(X), sp.coo_matrix(X), sp.csc_matrix(X), X.astype(np.float32)):
        model = bf.LinearSVM(random_state=4).fit(form, labels.tolist())
        assert np.array_equal(model.coef_, reference.coef_) and np.array_equal(model.intercept_, reference.intercept_)
    assert set(reference.predict(X)) <= set(labels)
    assert reference.score(X, labels) > 0.8 and reference.n_features_in_ == X.shape[1]


def test_each_class_is_its_own_two_class_fit():
    """One-vs-rest packs the examples once and folds each class's labels
    into a copy; a two-class fit folds them in before packing: the same
    problem, so the same bits."""
    X, y = blobs(5, n=300, classes=3, density=0.5)
    model = bf.LinearSVM(C=1.5, random_state=2).fit(sp.csr_matrix(X), y)
    for k, c in enumerate(model.classes_):
        alone = bf.LinearSVM(C=1.5, random_state=2).fit(sp.csr_matrix(X), y == c)
        assert np.array_equal(alone.coef_[0], model.coef_[k]) and alone.intercept_[0] == model.intercept_[k]
        assert alone.dual_gap_[0] == model.dual_gap_[k]
    from blockfit import _host
    packed = bf.pack(sp.csc_matrix(X.T), compact=True)
    starts = packed.to_matlab()["starts"].ravel()
    with pytest.raises(ValueError):  # refused, not read past its end
        _host.fold_signs(packed.data[:-5], starts, np.zeros(X.shape[0], bool))


def test_same_bits_for_every_thread_count_and_n_jobs(monkeypatch):
    X, y = blobs(3, n=400, classes=4, density=0.5)
    results = []
    for threads, jobs in (("1", None), ("2", 2), ("3", -1), ("2", -2)):
        monkeypatch.setenv("BLOCKFIT_THREADS", threads)
        model = bf.LinearSVM(C=2.0, random_state=9, n_jobs=jobs).fit(X, y)
        results.append(np.concatenate([model.coef_.ravel(), model.intercept_, model.dual_gap_]))
    for r in results[1:]:
        assert np.array_equal(r.view(np.uint64), results[0].view(np.uint64))
    other_seed = bf.LinearSVM(C=2.0, random_state=10, tol=1e-2).fit(X, y)
    assert not np.array_equal(other_seed.coef_, bf.LinearSVM(C=2.0, random_state=9, tol=1e-2).fit(X, y).coef_)


def test_max_passes_is_max_iter_under_its_former_name():
    X, y = blobs(3, n=200, classes=3)
    now = bf.LinearSVM(max_iter=7, tol=1e-12, random_state=1)
    with pytest.warns(ConvergenceWarning):
        expected = now.fit(X, y).coef_
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        former = bf.LinearSVM(max_passes=7, max_iter=1000, tol=1e-12, random_state=1).fit(X, y)
    assert {type(w.message) for w in seen} == {FutureWarning, ConvergenceWarning}
    assert np.array_equal(former.coef_, expected) and former.n_iter_ == 7


def test_pickles_and_keeps_its_weights_positive_where_asked():
    X, y = blobs(4)
    model = bf.LinearSVM(positive=[0, 3, 5], fit_intercept=False).fit(X, y)
    assert np.all(model.coef_[:, [0, 3, 5]] >= 0)
    again = pickle.loads(pickle.dumps(model))
    assert np.array_equal(again.decision_function(X), model.decision_function(X))
    C = bf.pack(sp.csc_matrix(X.T), compact=True)
    C2 = pickle.loads(pickle.dumps(C))
    assert np.array_equal(C2.data, C.data) and np.array_equal(C2.starts, C.starts) and C2.shape == C.shape


def interrupt_after(seconds):
    """Ctrl-C for this process, from another thread, after `seconds`."""
    timer = threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_stops_a_training_that_would_run_for_long():
    X, y = blobs(5, n=3000, d=200, density=0.3)
    Z = bf.pack(sp.csc_matrix(X.T) @ sp.diags(np.where(y == 1, 1.0, -1.0)), compact=True, round=True)
    returned = []
    timer = interrupt_after(0.5)
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        returned.append(bf.train(Z, np.ones(3000), np.arange(3000), 100.0, tol=1e-300, passes=10 ** 9,
                                 shrinking=False))
    timer.cancel()
    assert not returned and time.monotonic() - began < 60


@pytest.mark.parametrize("call", ["score", "featsum"])
def test_ctrl_c_stops_a_long_score_or_featsum(call):
    X = bf.pack(np.ones((4000, 64)))
    s = np.zeros(20_000_000, dtype=np.int64)
    returned = []
    timer = interrupt_after(0.3)
    with pytest.raises(KeyboardInterrupt):
        returned.append(bf.score(np.ones(4000), X, s) if call == "score" else bf.featsum(X, np.ones(64), s, 4000))
    timer.cancel()
    assert not returned
    assert bf.score(np.ones(4000), X, [1]).tolist() == [4000.0]


def test_a_cancelled_class_training_stops_with_the_duals_so_far():
    """What LinearSVM's other classes do when Ctrl-C reaches the main
    thread: their trainings are cancelled after the pass under way."""
    X, y = blobs(6, n=500)
    Z = bf.pack(sp.csc_matrix(X.T) @ sp.diags(np.where(y == 1, 1.0, -1.0)), compact=True, round=True)
    cancel = threading.Event()
    seen = []

    def callback(record):
        seen.append(record["pass"])
        cancel.set()

    w, info = bf.train(Z, np.ones(500), np.arange(500), 1.0, tol=1e-300, passes=10 ** 6, callback=callback,
                       _cancel=cancel)
    assert info["stopped"] == "cancelled" and info["passes"] == seen[0]
    assert np.allclose(w, bf.featsum(Z, info["alpha"], np.arange(500), w.size), rtol=0, atol=1e-12)


@pytest.mark.parametrize("call", ["pack", "unpack"])
def test_ctrl_c_between_the_pieces_of_a_large_pack_or_unpack(monkeypatch, call):
    """Ctrl-C arriving while one range of columns is packed (or unpacked)
    stops the call before the next range."""
    import blockfit._calls as calls
    monkeypatch.setattr(calls, "_PIECE", 1000)
    S = sp.csc_matrix((np.ones(100 * 50), np.tile(np.arange(50), 100), np.arange(101) * 50), shape=(50, 100))
    X = bf.pack(S, compact=True)
    run, ranges = calls._direct, []

    def run_then_ctrl_c(name, *args, **kwargs):
        ranges.append(name)
        if len(ranges) == 3:
            os.kill(os.getpid(), signal.SIGINT)
        return run(name, *args, **kwargs)

    monkeypatch.setattr(calls, "_direct", run_then_ctrl_c)
    with pytest.raises(KeyboardInterrupt):
        bf.pack(S, compact=True) if call == "pack" else bf.unpack(X)
    assert len(ranges) == 3  # of 5 or more


class RaisingStream:
    def write(self, text):
        raise OSError("the stream is gone")

    def flush(self):
        raise OSError("the stream is gone")


def closed_stream():
    stream = __import__("io").StringIO()
    stream.close()
    return stream


STREAMS = [("a stream whose write raises", RaisingStream), ("None", lambda: None), ("a closed stream", closed_stream)]


@pytest.mark.parametrize("n_jobs", [1, 3])
@pytest.mark.parametrize("name,stream", STREAMS, ids=[s[0] for s in STREAMS])
def test_a_failing_progress_stream_turns_the_bar_off(monkeypatch, name, stream, n_jobs):
    X, y = blobs(5, classes=4)
    expected = bf.LinearSVM(max_iter=50).fit(X, y).coef_
    monkeypatch.setattr("sys.stderr", stream())
    monkeypatch.setattr("sys.stdout", stream())
    done = []
    fit = threading.Thread(target=lambda: done.append(
        bf.LinearSVM(max_iter=50, verbose=True, n_jobs=n_jobs).fit(X, y).coef_), daemon=True)
    fit.start()
    fit.join(60)
    assert done and np.array_equal(done[0], expected)


def test_a_bar_after_a_failed_one_still_shows(capsys):
    # the bar library's lock is not left held by the failed write
    X, y = blobs(5, classes=3)
    with pytest.MonkeyPatch.context() as m:
        m.setattr("sys.stderr", RaisingStream())
        bf.LinearSVM(max_iter=50, verbose=True).fit(X, y)
    done = []
    fit = threading.Thread(target=lambda: done.append(bf.LinearSVM(verbose=True, n_jobs=2).fit(X, y)), daemon=True)
    fit.start()
    fit.join(60)
    assert done and "class" in capsys.readouterr().err


def test_a_fit_short_of_tol_warns_and_names_the_classes():
    X, y = blobs(6, n=400, classes=3)
    with pytest.warns(__import__("sklearn").exceptions.ConvergenceWarning, match=r"for 3 of 3 .*classes 0, 1, 2"):
        clf = bf.LinearSVM(tol=1e-12, max_iter=2).fit(X, y)
    assert np.all(clf.dual_gap_ > 1e-12)
    with __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("error")
        bf.LinearSVM().fit(X, y)  # converged: silent


BAD_FITS = [
    ("a value past float32's range", {}, lambda X: np.where(X > 2, 1e39, X), ValueError),
    ("intercept_scaling past float32's range", {"intercept_scaling": 1e39}, None, ValueError),
    ("n_jobs as text", {"n_jobs": "2"}, None, ValueError),
    ("n_jobs 0", {"n_jobs": 0}, None, ValueError),
    ("max_iter 0", {"max_iter": 0}, None, ValueError),
    ("max_iter as a bool", {"max_iter": True}, None, ValueError),
    ("seconds as text", {"seconds": "x"}, None, ValueError),
    ("positive past the features", {"positive": [50]}, None, ValueError),
    ("NaN in X", {}, lambda X: np.where(X > 2, np.nan, X), ValueError),
]


@pytest.mark.parametrize("name,params,change,error", BAD_FITS, ids=[b[0] for b in BAD_FITS])
def test_a_refused_fit_leaves_the_estimator_as_it_was(name, params, change, error):
    from sklearn.exceptions import NotFittedError
    X, y = blobs(7, classes=3)
    X2, y2 = blobs(8, d=20, classes=4)
    X2 = change(X2) if change else X2
    fresh = bf.LinearSVM(**params)
    with pytest.raises(error):
        fresh.fit(X2, y2)
    with pytest.raises(NotFittedError):
        fresh.predict(X)
    clf = bf.LinearSVM().fit(X, y)
    before = {k: v for k, v in vars(clf).items() if k.endswith("_")}
    clf.set_params(**params)
    with pytest.raises(error):
        clf.fit(X2, y2)
    after = {k: v for k, v in vars(clf).items() if k.endswith("_")}
    assert before.keys() == after.keys()
    assert all(np.array_equal(before[k], after[k]) for k in before)


@pytest.mark.parametrize("loss", ["hinge", "squared_hinge", "logistic"])
def test_a_warm_start_refits_from_the_last_duals(loss):
    X, y = blobs(5, n=300, classes=3)
    model = lambda **more: estimator(loss, tol=1e-6, random_state=2, **more)  # noqa: E731
    cold = model(C=1.0).fit(X, y)
    warm = model(C=1.0, warm_start=True).fit(X, y)
    assert np.array_equal(warm.coef_, cold.coef_)  # nothing to start from the first time
    again = warm.fit(X, y)
    assert again.n_iter_ < cold.n_iter_ and np.all(again.dual_gap_ <= 1e-6)
    np.testing.assert_allclose(again.coef_, cold.coef_, rtol=1e-2, atol=1e-3)
    # a smaller C: the hinge's duals clipped to it (the squared hinge's have no bound), the smaller C's model
    smaller = warm.set_params(C=0.05).fit(X, y)
    np.testing.assert_allclose(smaller.coef_, model(C=0.05).fit(X, y).coef_, rtol=1e-2, atol=1e-3)
    # weighted samples: each dual within its own bound
    weights = np.random.default_rng(1).uniform(0, 2, y.size)
    weighed = warm.fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(weighed.coef_, model(C=0.05).fit(X, y, sample_weight=weights).coef_, rtol=1e-2,
                               atol=1e-3)
    # other data: a cold start
    other = warm.fit(X[:200], y[:200])
    assert np.array_equal(other.coef_, model(C=0.05).fit(X[:200], y[:200]).coef_)


@pytest.mark.parametrize("loss", ["squared_hinge", "logistic"])
def test_in_a_pipeline_a_grid_search_and_a_pickle(loss):
    """A Pipeline of a vectorizer and the estimator, searched over C by
    cross-validation (sample weights routed to fit), pickled and loaded:
    the same predictions."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma"]
    rng = np.random.default_rng(2)
    labels = rng.integers(0, 3, 150)
    texts = [" ".join(rng.choice(words[c:c + 4], 6)) for c in labels]
    pipe = make_pipeline(TfidfVectorizer(), estimator(loss, random_state=1))
    name = pipe.steps[-1][0]
    search = GridSearchCV(pipe, {name + "__C": [0.1, 1.0, 10.0]}, cv=3)
    search.fit(texts, labels, **{name + "__sample_weight": np.ones(150)})
    assert search.best_score_ > 0.8
    again = pickle.loads(pickle.dumps(search.best_estimator_))
    assert np.array_equal(again.predict(texts), search.best_estimator_.predict(texts))
    if loss == "logistic":
        assert np.array_equal(again.predict_proba(texts), search.predict_proba(texts))


def test_sparsify_and_densify_keep_the_predictions():
    X, y = blobs(6, n=200, classes=3)
    model = bf.LinearSVM(random_state=1).fit(X, y)
    dense, expected = model.coef_.copy(), model.predict(X)
    assert sp.issparse(model.sparsify().coef_)
    assert np.array_equal(model.predict(X), expected)
    assert np.array_equal(model.densify().coef_, dense) and isinstance(model.coef_, np.ndarray)
