"""blockfit.dask on a local cluster of two worker processes: the bits of
training in partitions in one process, scores and sums, refusals that
reach the client, and a worker lost during training."""
import os
import signal
import time

import numpy as np
import pytest
import scipy.sparse as sp

import blockfit as bf

distributed = pytest.importorskip("distributed")
import blockfit.dask as bd  # noqa: E402 (after the skip when Dask is missing)


def examples(seed=7, n=900, d=80):
    """Features x examples with labels folded in, in groups of three."""
    rng = np.random.default_rng(seed)
    S = sp.random(d, n, 0.08, random_state=seed, format="csc", dtype=np.float64)
    S.data = np.round(S.data * 8) / 8 + 0.125
    y = np.sign(S.T @ rng.standard_normal(d) + 0.3 * rng.standard_normal(n))
    y[y == 0] = 1
    return (S @ sp.diags(y)).tocsc(), np.ones(n), np.repeat(np.arange(n // 3), 3)


SIZES = [300, 201, 399]


def load_part(k):
    """Runs on a worker: partition k of examples(), by SIZES."""
    S, b, ids = examples()
    lo = sum(SIZES[:k])
    hi = lo + SIZES[k]
    return S[:, lo:hi], b[lo:hi], ids[lo:hi]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def data(client):
    return bd.load(client, load_part, range(len(SIZES)))


OPTIONS = [
    {},
    {"P": [0, 3, 9], "tol": 3e-3, "seed": 4},
    {"shrinking": False, "passes": 5},
]


@pytest.mark.parametrize("options", OPTIONS, ids=["defaults", "P, tol, seed", "no shrinking, 5 passes"])
def test_train_has_the_bits_of_partitions_in_one_process(data, options):
    S, b, ids = examples()
    assert data.sizes == SIZES and data.n_examples == 900 and data.n_features == 80
    w, info = bd.train(data, 0.5, **options)
    w1, info1 = bf.train(S, b, ids, 0.5, partitions=SIZES, **options)
    assert np.array_equal(w, w1)
    assert np.array_equal(info["alpha"], info1["alpha"])
    assert info["passes"] == info1["passes"] and info["stopped"] == info1["stopped"]
    assert info["primal"] == info1["primal"] and info["gap"] == info1["gap"]
    assert np.array_equal(info["active"], info1["active"])
    assert np.array_equal(info["checks"]["gap"], info1["checks"]["gap"])


def test_the_scheduler_lets_go_of_the_rounds_behind_the_states(client, data, monkeypatch):
    # the states copied into new tasks after every round: the same bits, and
    # the scheduler holds a few tasks a partition however many rounds ran
    S, b, ids = examples()
    monkeypatch.setattr(bd, "_log_limit", lambda kept: 0)
    held = []
    count = lambda dask_scheduler: len(dask_scheduler.tasks)  # noqa: E731
    w, info = bd.train(data, 0.5, tol=1e-9, passes=60, shrinking=False,
                       callback=lambda record: held.append(client.run_on_scheduler(count)))
    w1, info1 = bf.train(S, b, ids, 0.5, partitions=SIZES, tol=1e-9, passes=60, shrinking=False)
    assert np.array_equal(w, w1) and np.array_equal(info["alpha"], info1["alpha"])
    assert info["passes"] == 60 and len(held) >= 10
    assert max(held) <= 8 * len(SIZES), held


def test_weighted_partitions_and_the_squared_hinge_have_the_bits_of_one_process(client):
    """Each partition carries its examples' weights (a partition without
    them weighs each example 1); the squared hinge over examples alone."""
    S, b, _ = examples()
    ids = np.arange(900)
    weights = 0.25 + (np.arange(900) % 5) / 2
    parts = [(S[:, lo:lo + n], b[lo:lo + n], ids[lo:lo + n], weights[lo:lo + n])
             for lo, n in zip(np.cumsum([0] + SIZES[:-1]), SIZES)]
    parts[1] = parts[1][:3]
    weights[300:501] = 1.0
    data = bd.scatter(client, parts)
    for loss in ("hinge", "squared_hinge"):
        w, info = bd.train(data, 0.5, loss=loss, tol=1e-5)
        w1, info1 = bf.train(S, b, ids, 0.5, partitions=SIZES, loss=loss, weights=weights, tol=1e-5)
        assert info["converged"] and np.array_equal(w, w1) and np.array_equal(info["alpha"], info1["alpha"])
        assert info["passes"] == info1["passes"] and info["gap"] == info1["gap"]


def test_a_warm_start_and_scattered_parts_with_progress(client, capsys):
    S, b, ids = examples()
    parts = [load_part(k) for k in range(len(SIZES))]
    data = bd.scatter(client, parts)
    _, first = bf.train(S, b, ids, 0.5, partitions=SIZES, passes=3)
    w, info = bd.train(data, 0.5, alpha=first["alpha"], verbose=True)
    assert "gap" in capsys.readouterr().err  # the progress bar of blockfit.train
    w1, info1 = bf.train(S, b, ids, 0.5, partitions=SIZES, alpha=first["alpha"])
    assert np.array_equal(w, w1) and np.array_equal(info["alpha"], info1["alpha"]) and info["converged"]


def nothing(_):
    S, b, ids = examples()
    return S[:, :0], b[:0], ids[:0]


def test_a_partition_of_no_examples_takes_no_part(client):
    S, b, ids = examples()
    data = bd.Data(client, bd.load(client, load_part, [0]).parts + bd.load(client, nothing, [0]).parts
                   + bd.load(client, load_part, [1, 2]).parts)
    assert data.sizes == [300, 0, 201, 399]
    w, info = bd.train(data, 0.5, passes=4)
    w1, info1 = bf.train(S, b, ids, 0.5, partitions=SIZES, passes=4)
    assert np.array_equal(w, w1) and np.array_equal(info["alpha"], info1["alpha"])
    assert np.array_equal(bd.score(w, data), bf.score(w, S, np.arange(900)))
    assert np.allclose(bd.featsum(data, info["alpha"], 80), S @ info["alpha"], rtol=1e-12, atol=1e-12)


def test_score_and_featsum(data):
    S, _, _ = examples()
    w = np.linspace(-1, 1, 80)
    assert np.array_equal(bd.score(w, data), bf.score(w, S, np.arange(900)))
    a = np.linspace(0, 2, 900)
    expected = sum(bf.featsum(S[:, sum(SIZES[:k]):sum(SIZES[:k + 1])], a[sum(SIZES[:k]):sum(SIZES[:k + 1])],
                              np.arange(SIZES[k]), 80) for k in range(3))
    assert np.array_equal(bd.featsum(data, a, 80), expected)
    assert np.allclose(bd.featsum(data, a, 80), S @ a, rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError) as caught:
        bd.featsum(data, a[:10], 80)
    assert caught.value.identifier == "blockfit:featsum:tooFewCoefficients"


@pytest.mark.parametrize("options,what", [
    ({"tol": 0}, "badTol"),
    ({"P": [80]}, "badP"),
    ({"dim": 10}, "badDim"),
    ({"alpha": np.zeros(3)}, "badStart"),
    ({"alpha": np.r_[np.zeros(400), -1.0, np.zeros(499)]}, "badStart"),
    ({"alpha": np.full(900, 0.4)}, "badStart"),
    ({"loss": "l1"}, "badLoss"),
    ({"loss": "logistic"}, "badLoss"),
], ids=["tol", "P", "dim", "alpha's length", "a negative dual", "a group's duals past beta", "an unknown loss",
        "logistic in partitions"])
def test_bad_options_are_refused_in_the_client(data, options, what):
    with pytest.raises(ValueError) as caught:
        bd.train(data, 0.5, **options)
    assert caught.value.identifier == "blockfit:train:" + what


def nan_targets(_):
    S, b, ids = examples()
    b = b[:10].copy()
    b[4] = np.nan
    return S[:, :10], b, ids[:10]


def nan_value(_):
    S, b, ids = examples()
    S = S[:, :10].copy()
    S.data[3] = np.nan
    return S, b[:10], ids[:10]


@pytest.mark.parametrize("loader,what,where", [(nan_targets, "badTargets", "b[4]"),
                                               (nan_value, "notFinite", "holds nan")],
                         ids=["a NaN target", "a NaN value in X"])
def test_a_partition_the_trainer_refuses_reaches_the_client(client, loader, what, where):
    # a NaN in a SciPy matrix is refused where the worker packs it, for train
    with pytest.raises(ValueError) as caught:
        bd.train(bd.load(client, loader, [0]), 0.5)
    assert caught.value.identifier == "blockfit:train:" + what
    assert where in str(caught.value)


@pytest.mark.parametrize("copied, known", [(False, False), (True, False), (False, True)],
                         ids=["states as made", "states copied every round", "the loss known to Dask first"])
def test_a_worker_lost_during_training_costs_time_not_the_result(client, data, monkeypatch, copied, known):
    """The next call finds the keeper's worker gone (or, known, Dask has
    already marked its keeper lost), and waits for it in short waits."""
    if copied:
        monkeypatch.setattr(bd, "_log_limit", lambda kept: 0)
    monkeypatch.setattr(bd, "_POLL_SECONDS", 0.002)
    w0, info0 = bd.train(data, 0.5)
    pids = client.run(os.getpid)
    # the workers that keep partitions' states, as the run makes its keepers
    keeping, made = [], bd._Keepers._make
    monkeypatch.setattr(bd._Keepers, "_make", lambda self, k: keeping.append(made(self, k)) or keeping[-1])
    killed = []

    def kill_one(record):  # the callback sees each check
        if record["pass"] >= 4 and not killed:
            address = keeping[0]._address
            os.kill(pids[address], signal.SIGKILL)
            killed.append(address)
            while known and address in client.scheduler_info()["workers"]:
                time.sleep(0.05)

    seen = []
    w, info = bd.train(data, 0.5, callback=lambda record: (seen.append(record), kill_one(record)))
    assert killed and info0["passes"] > 4
    assert len(keeping) > len(SIZES)  # a keeper was made again
    # the callback sees what blockfit.train's sees: each check's record
    assert [r["pass"] for r in seen] == list(info["checks"]["pass"])
    assert [r["active"] for r in seen] == [int(info["active"][p - 1]) for p in info["checks"]["pass"]]
    assert np.array_equal(w, w0) and np.array_equal(info["alpha"], info0["alpha"])
    assert info["passes"] == info0["passes"]
    client.wait_for_workers(2, timeout=60)


def overlapping_groups(k):
    """Runs on a worker: two partitions whose groups 1 and 2 span both."""
    S, b, _ = examples()
    ids = np.array([[0, 1, 2], [1, 2, 3]][k])
    return S[:, 3 * k:3 * k + 3], b[:3], ids


def no_partition(_):
    return None


def test_dask_refuses_what_the_process_refuses(client, data):
    S, b, _ = examples()
    split = bd.load(client, overlapping_groups, [0, 1])
    ids = np.r_[0, 1, 2, 1, 2, 3]
    cases = [
        (lambda: bd.train(split, 0.5), lambda: bf.train(S[:, :6], b[:6], ids, 0.5, partitions=[3, 3])),
        (lambda: bd.train(data, 0.5, alpha="abc"), lambda: bf.train(S, b, np.arange(900), 0.5, alpha="abc")),
        (lambda: bd.train(data, 0.5, alpha=np.ones(900) * 1j), lambda: bf.train(S, b, np.arange(900), 0.5,
                                                                               alpha=np.ones(900) * 1j)),
        (lambda: bd.train(data, 0.5, callback=5), lambda: bf.train(S, b, np.arange(900), 0.5, callback=5)),
        (lambda: bd.score(np.ones(80) * 1j, data), lambda: bf.score(np.ones(80) * 1j, S, [0])),
        (lambda: bd.score("ab", data), lambda: bf.score("ab", S, [0])),
        (lambda: bd.featsum(data, "ab", 80), lambda: bf.featsum(S, "ab", [0], 80)),
        (lambda: bd.featsum(data, np.ones(900), "x"), lambda: bf.featsum(S, np.ones(900), [0], "x")),
    ]
    for i, (on_dask, in_process) in enumerate(cases):
        with pytest.raises((ValueError, TypeError)) as theirs:
            in_process()
        with pytest.raises(type(theirs.value)) as ours:
            on_dask()
        assert ours.value.identifier == theirs.value.identifier, i
        assert str(ours.value) == str(theirs.value), i
    assert np.array_equal(bd.featsum(data, np.ones(900), 80.0), bd.featsum(data, np.ones(900), 80))
    with pytest.raises(TypeError) as caught:
        bd.load(client, no_partition, [0])
    assert caught.value.identifier == "blockfit:train:badLoader"


def whole(_):
    return examples()


def test_one_partition_on_dask_is_the_solver_on_its_own(client):
    S, b, ids = examples()
    seen = []
    w, info = bd.train(bd.load(client, whole, [0]), 0.5, P=[0, 3], callback=seen.append)
    w1, info1 = bf.train(S, b, ids, 0.5, P=[0, 3], partitions=[900])
    assert np.array_equal(w, w1) and np.array_equal(info["alpha"], info1["alpha"])
    assert info["passes"] == info1["passes"] and [r["pass"] for r in seen] == list(info1["checks"]["pass"])


def test_a_run_on_dask_short_of_tol_warns(data):
    with pytest.warns(bf.ConvergenceWarning, match="blockfit.dask.train stopped at its passes limit"):
        _, info = bd.train(data, 0.5, passes=2, tol=1e-12)
    assert info["stopped"] == "passes"


def test_a_partition_is_checked_once_for_the_options_of_a_run():
    """A worker's partition keeps the library's checked Partition while the
    run's options stay; other options check it again, and a part sent to
    another worker goes without it."""
    import pickle
    S, b, ids = examples()
    part = bd._Part(S[:, :30], b[:30], ids[:30])
    opts = {"dim": np.array([80]), "P": None, "seed": np.array([0]), "shrinking": np.array([True]),
            "loss": "hinge"}
    first = part.bound(0.5, opts)
    assert part.bound(0.5, dict(opts)) is first
    assert part.bound(0.5, dict(opts, seed=np.array([1]))) is not first
    assert part.bound(0.25, opts) is not first
    assert pickle.loads(pickle.dumps(part))._bound is None
    with pytest.raises(ValueError) as caught:
        part.bound(0.5, dict(opts, dim=np.array([2])))
    assert caught.value.identifier == "blockfit:train:badDim"
