"""The Python module: worked examples, agreement bit for bit with the
straightforward forms and between the padded and compact forms and thread
counts, the refusals, and agreement with the Octave plug-ins on a shared
fixture where Octave and the plug-ins are there."""
import os
import warnings
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import blockfit as bf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bits(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64).reshape(-1, order="F")).view(np.uint64)


def random_sparse(rng, D, N, density):
    """Values a float32 holds, long runs in every fourth column, an empty column."""
    S = sp.random(D, N, density=density, format="lil", random_state=rng, data_rvs=rng.standard_normal)
    for j in range(0, N, 4):
        S[: min(30, D), j] = rng.standard_normal((min(30, D), 1))
    S[:, min(6, N - 1)] = 0
    S = sp.csc_matrix(S)
    S.data = S.data.astype(np.float32).astype(np.float64)
    S.eliminate_zeros()
    return S


def plain_score(w, S, s):
    """The straightforward form: each column's values in stored (ascending
    index) order, one double multiply and add at a time."""
    out = []
    for c in s:
        total = 0.0
        for k in range(S.indptr[c], S.indptr[c + 1]):
            total += float(np.float32(S.data[k])) * float(w[S.indices[k]])
        out.append(total)
    return np.array(out)


def plain_featsum(S, a, s, L):
    out = np.zeros(L)
    for c in s:
        for k in range(S.indptr[c], S.indptr[c + 1]):
            out[S.indices[k]] = out[S.indices[k]] + float(np.float32(S.data[k])) * float(a[c])
    return out


# -- worked examples ---------------------------------------------------------

WORKED = np.array([[0, 0], [1, 0], [2, 1], [3, 1], [0, 1], [0, 1], [5, 1], [0, 1]], dtype=float)


def test_worked_examples():
    X = bf.pack(WORKED)
    assert X.dtype == np.float32 and X.flags.f_contiguous
    assert X[:9, 0].tolist() == [2, 2, 4, 1, 2, 3, 7, 7, 5]
    assert bf.score(np.arange(1.0, 11.0), X, [0, 1, 0]).tolist() == [55, 33, 55]
    assert bf.featsum(X, np.array([2.0, 10.0]), [0, 1], 8).tolist() == [0, 2, 14, 16, 10, 10, 20, 10]
    C = bf.pack(WORKED, compact=True)
    assert C.starts.tolist() == [0, 9, 18] and C.to_matlab()["starts"].ravel().tolist() == [1, 10, 19]
    assert (C.n_features, C.n_examples, C.shape, C.nbytes) == (8, 2, (8, 2), 18 * 4 + 3 * 4)
    assert C.data[:9].tolist() == [2, 2, 4, 1, 2, 3, 7, 7, 5]
    assert (bf.unpack(C) != sp.csc_matrix(WORKED)).nnz == 0
    assert bf.unpack(X, 10).shape == (10, 2)


def test_quadenv_against_brute_force():
    rng = np.random.default_rng(3)
    M = rng.standard_normal((7, 9))
    for step in (1, 2):
        v, ix, iy = bf.quadenv(M, 0.5, 0.1, 0.3, -0.2, -1, 1, 6, 5, step)
        assert v.shape == (5, 6) and ix.dtype == np.int32
        I, J = np.mgrid[0:7, 0:9]
        for r in range(5):
            for c in range(6):
                y, x = 1 + r * step, -1 + c * step
                cost = M - 0.3 * (y - I) ** 2 + 0.2 * (y - I) - 0.5 * (x - J) ** 2 - 0.1 * (x - J)
                assert v[r, c] == pytest.approx(cost.max(), rel=1e-12, abs=1e-12)
                assert cost[iy[r, c], ix[r, c]] == pytest.approx(cost.max(), rel=1e-12, abs=1e-12)


def test_large_results_begin_as_zeros_in_memory_a_dropped_result_held():
    # results of 4 MB and more have memory of their own kind: a sum over no
    # columns is zeros even where the last results, filled and dropped,
    # leave their memory to be taken again
    M = np.full((1000, 1000), 7.0)
    X = bf.pack(sp.csc_matrix(np.ones((3, 1))))
    for _ in range(4):
        v, ix, iy = bf.quadenv(M, 1, 0, 1, 0, 0, 0, 1000, 1000, 1)
        assert v[0, 0] == 7.0
        del v, ix, iy
        out = bf.featsum(X, [1.0], np.array([], dtype=np.int64), 600_000)
        assert out.shape == (600_000,) and not out.any()


# -- the same bits -----------------------------------------------------------

def test_score_and_featsum_match_the_straightforward_forms_bit_for_bit():
    rng = np.random.default_rng(5)
    S = random_sparse(rng, 300, 200, 0.03)
    X, C = bf.pack(S), bf.pack(S, compact=True)
    w, a = rng.standard_normal(300), rng.standard_normal(200)
    s = rng.integers(0, 200, 500)
    expected = plain_score(w, S, s)
    for form in (X, C):
        assert np.array_equal(bits(bf.score(w, form, s)), bits(expected))
        assert np.array_equal(bits(bf.featsum(form, a, s, 300)), bits(plain_featsum(S, a, s, 300)))


def test_pack_and_unpack_round_trip():
    rng = np.random.default_rng(7)
    for trial in range(20):
        S = random_sparse(rng, 1 + trial * 3, 1 + trial % 7, 0.3)
        for X in (bf.pack(S), bf.pack(S.toarray()), bf.pack(S, compact=True)):
            assert (bf.unpack(X, S.shape[0]) != S).nnz == 0
    assert np.array_equal(bf.pack(np.array([[1.0], [0.1]]), round=True)[:, 0],
                          np.array([1, 1, 2, 1, 0.1], dtype=np.float32))


def problem(seed, D=120, N=90):
    rng = np.random.default_rng(seed)
    S = random_sparse(rng, D, N, 0.05)
    ids = np.asfortranarray((np.arange(N) // 3).astype(np.int32).reshape(1, -1))
    b = np.ones(N, dtype=np.float32)
    q = np.asarray(S.multiply(S).sum(axis=0)).reshape(-1)
    return S, ids, b, q, rng.permutation(N)


def one_pass(X, ids, b, q, P, v, D):
    alpha, w, flags, acc = np.zeros(len(b)), np.zeros(D), np.ones(len(b), dtype=bool), np.zeros(1)
    total = bf.dualfit(X, ids, b, q, alpha, w, P, flags, acc, 0.5, v)
    return np.concatenate([[total], alpha, w, flags, acc])


def test_dualfit_train_same_bits_for_both_forms_and_every_thread_count(monkeypatch):
    S, ids, b, q, v = problem(9, 3000, 2500)
    X, C = bf.pack(S), bf.pack(S, compact=True)
    P = np.arange(0, 3000, 5)
    results = []
    for threads in ("1", "2", "3", "7"):
        monkeypatch.setenv("BLOCKFIT_THREADS", threads)
        for form in (X, C):
            w, info = bf.train(form, b, ids, 0.5, P=P, passes=20, verbose=False)
            results.append(np.concatenate([one_pass(form, ids, b, q, P, v, 3000), w, info["alpha"], info["checks"].gap,
                                           bf.score(w, form, np.arange(2500)),
                                           bf.featsum(form, info["alpha"], np.arange(2500), 3000)]))
    for r in results[1:]:
        assert np.array_equal(bits(r), bits(results[0]))


def test_train_reaches_the_gap_and_it_is_never_negative():
    S, ids, b, q, v = problem(11)
    X = bf.pack(S)
    w, info = bf.train(X, b, np.arange(90, dtype=np.int32), 1.0, tol=1e-6, verbose=False)
    assert info["converged"] and info["stopped"] == "converged"
    checks = info["checks"]
    assert np.all(checks.gap >= -1e-9 * np.abs(checks.primal)) and np.all(np.diff(checks["pass"]) > 0)
    assert info["gap"] <= 1e-6 * info["primal"] and info["gap"] == checks.gap[-1]
    margins = bf.score(w, X, np.arange(90))
    primal = 0.5 * w @ w + np.maximum(0.0, 1.0 - margins).sum()
    assert primal == pytest.approx(info["primal"], rel=1e-12)
    # shrinking off reaches the same optimum
    w2, info2 = bf.train(X, b, np.arange(90, dtype=np.int32), 1.0, tol=1e-6, verbose=False, shrinking=False)
    assert info2["primal"] == pytest.approx(info["primal"], rel=2e-6)


def test_partitions_give_the_optimum_and_the_same_bits_for_a_count_and_its_sizes(monkeypatch):
    """One partition is the solver on its own; more reach the same optimum
    within tol, with the same bits for any thread count, and a count is the
    equal sizes it stands for."""
    rng = np.random.default_rng(4)
    S = sp.random(60, 500, 0.05, random_state=4, format="csc") @ sp.diags(np.sign(rng.standard_normal(500)))
    b, ids = np.ones(500), np.repeat(np.arange(250), 2)  # groups of two
    w1, i1 = bf.train(S, b, ids, 0.3, P=[0, 5], tol=1e-9, passes=100000)
    assert np.array_equal(bf.train(S, b, ids, 0.3, P=[0, 5], tol=1e-9, passes=100000, partitions=[500])[0], w1)
    for sizes in ([250, 250], [100, 300, 100]):
        w, info = bf.train(S, b, ids, 0.3, P=[0, 5], tol=1e-8, passes=100000, partitions=sizes)
        assert info["converged"] and abs(info["primal"] - i1["primal"]) <= 1e-8 * i1["primal"]
        assert w[0] >= 0 and w[5] >= 0
        for threads in ("1", "3"):
            monkeypatch.setenv("BLOCKFIT_THREADS", threads)
            again, again_info = bf.train(S, b, ids, 0.3, P=[0, 5], tol=1e-8, passes=100000, partitions=sizes)
            assert np.array_equal(again, w) and np.array_equal(again_info["alpha"], info["alpha"])
        monkeypatch.delenv("BLOCKFIT_THREADS")
    count = bf.train(S, b, ids, 0.3, tol=1e-4, partitions=2)
    sizes = bf.train(S, b, ids, 0.3, tol=1e-4, partitions=[250, 250])
    assert np.array_equal(count[0], sizes[0]) and count[1]["passes"] == sizes[1]["passes"]


@pytest.mark.parametrize("common, chosen", [(False, 16), (True, 1)])
def test_left_to_the_data_the_partitions_are_those_that_pay(monkeypatch, common, chosen):
    """A large problem whose 16 equal ranges lie on features of their own
    trains in 16 partitions; with a feature every example holds (a bias,
    which couples the partitions) in one. The run has the bits of the
    partitions it says it took, on any number of threads."""
    rng = np.random.default_rng(7)
    n, run, K = 4096, 1100, 16
    rows = (np.arange(n) * K // n)[:, None] * run + np.arange(run)[None, :]
    values = rng.standard_normal((n, run))
    S = sp.csc_matrix((values.ravel(), (rows.ravel(), np.repeat(np.arange(n), run))), shape=(K * run + 1, n))
    if common:
        S = sp.csc_matrix(sp.vstack([S[:-1], sp.csr_matrix(np.ones((1, n)))]))
    X = bf.pack(S, compact=True, round=True)
    b, ids = np.ones(n), np.arange(n)
    w, info = bf.train(X, b, ids, 0.01, passes=3)
    assert info["partitions"] == chosen
    assert np.array_equal(bf.train(X, b, ids, 0.01, passes=3, partitions=chosen)[0], w)
    monkeypatch.setenv("BLOCKFIT_THREADS", "1")
    again, again_info = bf.train(X, b, ids, 0.01, passes=3)
    assert again_info["partitions"] == chosen and np.array_equal(again, w)


def test_train_is_quiet_unless_asked_and_hands_each_check_to_the_callback(capsys):
    S, ids, b, q, v = problem(12)
    seen = []
    w, info = bf.train(bf.pack(S), b, ids, 0.5, passes=40, callback=seen.append)
    out = capsys.readouterr()
    assert out.out == "" and out.err == ""
    assert [r["pass"] for r in seen] == info["checks"]["pass"].tolist()
    assert [r["gap"] for r in seen] == info["checks"].gap.tolist()
    bf.train(bf.pack(S), b, ids, 0.5, passes=40, verbose=True)
    out = capsys.readouterr()
    assert out.out == "" and "gap" in out.err and "%" in out.err


# -- refusals ----------------------------------------------------------------

W = np.arange(1.0, 11.0)
XW = bf.pack(WORKED)
CW = bf.pack(WORKED, compact=True)

REFUSALS = [
    ("C-ordered X", lambda: bf.score(W, np.ascontiguousarray(np.ones((3, 2), np.float32)), [0]),
     TypeError, "blockfit:score:badOrder", "Fortran order"),
    ("float64 X", lambda: bf.score(W, np.asfortranarray(XW.astype(np.float64)), [0]),
     TypeError, "blockfit:score:notSingle", "X is not single"),
    ("a dict for X", lambda: bf.score(W, {"data": 1}, [0]), TypeError, "blockfit:score:badFeatures", "SciPy sparse"),
    ("text for w", lambda: bf.score(["a"], XW, [0]), TypeError, "blockfit:score:badDtype", "w must hold real"),
    ("column past the end", lambda: bf.score(W, XW, [2]),
     ValueError, "blockfit:score:badColumnNumber", "s[0] is 2, which is not a column of X (0 to 1)"),
    ("float selection", lambda: bf.score(W, XW, [0.5]), TypeError, "blockfit:score:badDtype", "integers"),
    ("visit past the examples", lambda: bf.dualfit(**{**dualfit_arguments(), "v": np.array([0, 90])}),
     ValueError, "blockfit:dualfit:badColumnNumber", "v[1] is 90, which is not a column of X (0 to 89)"),
    ("index past w", lambda: bf.score(W[:5], XW, [0]),
     ValueError, "blockfit:score:indexOutOfRange", "X: column 0 names index 7, outside 1 to 5 (the length of w)"),
    ("compact starts past the data", lambda: bf.Compact(CW.data, np.array([0, 9, 30])),
     ValueError, "blockfit:compact:badStarts", "starts must rise from 0 to data.size (18)"),
    ("compact starts not rising", lambda: bf.Compact(CW.data, np.array([0, 9, 9, 18])),
     ValueError, "blockfit:compact:badStarts", "starts[2] is 9"),
    ("compact data of doubles", lambda: bf.Compact(CW.data.astype(np.float64), CW.starts),
     TypeError, "blockfit:compact:badCompact", "float32"),
    ("too few coefficients", lambda: bf.featsum(XW, np.array([1.0]), [1], 8),
     ValueError, "blockfit:featsum:tooFewCoefficients", "a has 1 coefficients, but s selects column 1"),
    ("negative length", lambda: bf.featsum(XW, np.ones(2), [0], -1),
     ValueError, "blockfit:featsum:badLength", "L, the output length"),
    ("non-finite start", lambda: bf.quadenv(np.ones((3, 3)), 1, 0, 1, 0, np.nan, 0, 2, 2, 1),
     ValueError, "blockfit:quadenv:badScalar", "x0 is nan"),
    ("complex map", lambda: bf.quadenv(np.ones((3, 3)) * 1j, 1, 0, 1, 0, 0, 0, 2, 2, 1),
     TypeError, "blockfit:quadenv:complex", "M is complex"),
    ("value a float32 does not hold", lambda: bf.pack(np.array([[1.0], [0.1]])),
     ValueError, "blockfit:pack:notSingle", "D[1, 0] = 0.10000000000000001 is not held exactly by a single; round it "
                                          "first, or call blockfit.pack(D, round=True)"),
    ("text to pack", lambda: bf.pack(np.array([["a"]])), TypeError, "blockfit:pack:notNumeric", "real numeric"),
    ("unpack past the rows", lambda: bf.unpack(np.asfortranarray(np.array([[1], [2], [4], [1]], np.float32)), 5),
     ValueError, "blockfit:unpack:columnPastEnd", "column 0 has blocks that run past its 4 rows"),
    ("train: a NaN target", lambda: bf.train(XW, np.array([1.0, np.nan]), np.arange(2), 1.0),
     ValueError, "blockfit:train:badTargets", "b[1] is nan"),
    ("train: negative tol", lambda: bf.train(XW, np.ones(2, np.float32), np.arange(2, dtype=np.int32), 1.0, tol=-1),
     ValueError, "blockfit:train:badTol", "positive"),
    ("train: a column past its rows", lambda: bf.train(np.asfortranarray(np.array([[1], [1], [3]], np.float32)),
                                                       [1], [0], 1.0),
     ValueError, "blockfit:train:columnPastEnd", "X: column 0 has blocks that run past its 3 rows"),
]


def test_unpack_names_the_column_in_the_whole_matrix(monkeypatch):
    """A matrix unpacked in pieces names a faulty column by its number in
    the whole matrix, not in its piece."""
    from blockfit import _calls
    monkeypatch.setattr(_calls, "_PIECE", 8)
    X = np.asfortranarray(np.tile(np.array([[1], [1], [1], [2]], np.float32), (1, 9)))
    X[2, 6] = 7  # column 6's block runs past its rows, in the fourth piece
    with pytest.raises(ValueError) as caught:
        bf.unpack(X)
    assert caught.value.identifier == "blockfit:unpack:columnPastEnd"
    assert str(caught.value) == "column 6 has blocks that run past its 4 rows."
    assert bf.unpack(X[:, :6].copy(order="F")).shape == (1, 6)


@pytest.mark.parametrize("sparse", [False, True])
def test_pack_names_the_value_in_the_whole_matrix(monkeypatch, sparse):
    """A matrix packed in pieces names a value a float32 does not hold by
    its place in the whole matrix."""
    from blockfit import _calls
    monkeypatch.setattr(_calls, "_PIECE", 6)
    D = np.ones((3, 9))
    D[2, 7] = 0.1
    with pytest.raises(ValueError) as caught:
        bf.pack(sp.csc_matrix(D) if sparse else D)
    assert caught.value.identifier == "blockfit:pack:notSingle"
    assert str(caught.value).startswith("D[2, 7] = 0.10000000000000001 is not held exactly by a single")


@pytest.mark.parametrize("D,options,where", [
    (np.array([[1.0, np.nan], [0.0, 1.0]]), {}, "D[0, 1] is nan"),
    (sp.csc_matrix(np.array([[0.0, 1.0], [-np.inf, 0.0]])), {"round": True}, "D[1, 0] is -inf"),
    (np.array([[0.0], [1e39]]), {"round": True}, "D[1, 0] is 1e+39"),
    (np.array([[0.0], [1e39]]), {}, "D[1, 0] is 1e+39"),
    (np.array([[1.0], [1.0], [np.nan]]), {"compact": True}, "D[2, 0] is nan"),
], ids=["NaN", "-Inf, sparse, rounded", "past single's range, rounded", "past single's range", "NaN, compact"])
def test_pack_refuses_what_no_finite_single_holds(D, options, where):
    with pytest.raises(bf.BlockfitValueError) as caught:
        bf.pack(D, **options)
    assert caught.value.identifier == "blockfit:pack:notFinite"
    assert str(caught.value).startswith(where + "; the columns hold finite values only")
    # the largest single itself rounds to itself, and packs
    assert bf.pack(np.array([[0.0], [3.4028235e38]]), round=True).max() == np.finfo(np.float32).max


@pytest.mark.parametrize("name,call,kind,identifier,words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, call, kind, identifier, words):
    with pytest.raises(kind) as caught:
        call()
    assert caught.value.identifier == identifier
    assert words in str(caught.value)


def dualfit_arguments():
    S, ids, b, q, v = problem(13)
    return dict(X=bf.pack(S), ids=ids, b=b, q=q, alpha=np.zeros(90), w=np.zeros(120), P=np.array([0, 5]),
                flags=np.ones(90, dtype=bool), acc=np.zeros(1), beta=0.5, v=v)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


DUALFIT_REFUSALS = [
    ("float32 duals", dict(alpha=np.zeros(90, np.float32)), TypeError, "blockfit:dualfit:badDtype"),
    ("read-only weights", dict(w=read_only(np.zeros(120))), ValueError, "blockfit:dualfit:readOnly"),
    ("strided flags", dict(flags=np.ones(180, dtype=bool)[::2]), ValueError, "blockfit:dualfit:notContiguous"),
    ("duals inside the weights", dict(alpha="w[:90]"), ValueError, "blockfit:dualfit:sharedData"),
    ("visit past the examples", dict(v=np.array([0, 90])), ValueError, "blockfit:dualfit:badColumnNumber"),
    ("P past the weights", dict(P=np.array([120])), ValueError, "blockfit:dualfit:badIndex"),
    ("too few targets", dict(b=np.ones(10, np.float32)), ValueError, "blockfit:dualfit:tooShort"),
    ("targets a float32 does not hold", dict(b=np.full(90, 0.1)), TypeError, "blockfit:dualfit:class"),
]


@pytest.mark.parametrize("name,change,kind,identifier", DUALFIT_REFUSALS, ids=[r[0] for r in DUALFIT_REFUSALS])
def test_dualfit_refusals_leave_every_argument_as_it_was(name, change, kind, identifier):
    args = dualfit_arguments()
    for key, value in change.items():
        args[key] = args["w"][:90] if isinstance(value, str) else value
    before = {k: np.array(v, copy=True) for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(kind) as caught:
        bf.dualfit(**args)
    assert caught.value.identifier == identifier
    for k, v in before.items():
        assert np.array_equal(args[k], v), k


# -- the Octave plug-ins -----------------------------------------------------

def octave_ready():
    if shutil.which("octave-cli") is None:
        return False
    return all(any(f.startswith(name + ".mex") for f in os.listdir(os.path.join(ROOT, "toolbox")))
               for name in ("score", "featsum", "dualfit", "quadenv", "dualsolve", "blockpack"))


@pytest.mark.skipif(not octave_ready(), reason="octave-cli or the compiled plug-ins are not there")
def test_same_bits_as_the_octave_plugins(tmp_path):
    S, ids, b, q, v = problem(17, 400, 300)
    rng = np.random.default_rng(17)
    w, a = rng.standard_normal(400), rng.standard_normal(300)
    s = rng.integers(0, 300, 700)
    M = rng.standard_normal((30, 25))
    P = np.arange(0, 400, 7)
    fixture = tmp_path / "fixture.mat"
    scipy.io.savemat(fixture, {"S": S, "w": w, "a": a, "s": s.astype(np.float64), "ids": ids, "b": b, "q": q,
                               "v": v.astype(np.float64), "P": P.astype(np.float64), "M": M})
    results = tmp_path / "results.mat"
    script = f"""
        addpath('{os.path.join(ROOT, 'toolbox')}');
        load('{fixture}');
        X = blockfit_pack(S); C = blockfit_pack(S, 'compact');
        r_score = score(w, X, s + 1); r_featsum = featsum(C, a, s + 1, 400);
        [total, alpha, wp, flags, acc] = dualfit(X, ids, b, q, zeros(300, 1), zeros(400, 1), uint32(P + 1), ...
                                                 true(300, 1), 0, 0.5, v + 1);
        r_pass = [total; alpha; wp; double(flags); acc];
        [values, ix, iy] = quadenv(M, 0.05, 0.01, 0.03, 0, -1, 2, 20, 28, 1);
        r_quadenv = [values(:); double(ix(:)); double(iy(:))];
        [wt, info] = blockfit_train(C, b, ids, 0.5, struct('P', P + 1, 'passes', 25, 'verbose', false));
        checked = find(~isnan(info.gap) & [true, diff(info.gap) ~= 0]);
        r_train = [wt; info.alpha; info.gap(checked)'];
        save('-v7', '{results}', 'r_score', 'r_featsum', 'r_pass', 'r_quadenv', 'r_train', 'X');
    """
    subprocess.run(["octave-cli", "--no-history", "--eval", script], check=True, capture_output=True, timeout=300)
    theirs = scipy.io.loadmat(results)
    X = bf.pack(S)
    assert np.array_equal(X, theirs["X"])
    assert np.array_equal(bits(bf.score(w, X, s)), bits(theirs["r_score"]))
    assert np.array_equal(bits(bf.featsum(bf.pack(S, compact=True), a, s, 400)), bits(theirs["r_featsum"]))
    assert np.array_equal(bits(one_pass(X, ids, b, q, P, v, 400)), bits(theirs["r_pass"]))
    values, ix, iy = bf.quadenv(M, 0.05, 0.01, 0.03, 0, -2, 1, 20, 28, 1)
    ours = np.concatenate([values.reshape(-1, order="F"), ix.reshape(-1, order="F") + 1, iy.reshape(-1, order="F") + 1])
    assert np.array_equal(bits(ours), bits(theirs["r_quadenv"]))
    wt, info = bf.train(bf.pack(S, compact=True), b, ids, 0.5, P=P, passes=25)
    assert np.array_equal(bits(np.concatenate([wt, info["alpha"], info["checks"].gap])), bits(theirs["r_train"]))


@pytest.mark.skipif(not octave_ready(), reason="octave-cli or the compiled plug-ins are not there")
@pytest.mark.parametrize("classes, weighted", [(2, False), (4, False), (2, True), (4, True)])
def test_linear_svm_has_the_bits_of_blockfit_svm_in_octave(tmp_path, classes, weighted):
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(classes)
    X = sp.random(150, 30, 0.2, random_state=classes, format="csr")
    X.data = X.data * 4 - 1
    y = rng.integers(0, classes, 150) * 3 + 1
    u = rng.uniform(0, 2, 150)
    # weighted: the hinge, balanced classes and each example's weight; else the defaults
    more = dict(loss="hinge", class_weight="balanced") if weighted else {}
    ours = bf.LinearSVM(C=0.25, tol=1e-4, intercept_scaling=2.0, **more).fit(X, y, sample_weight=u if weighted else None)
    fixture, results = tmp_path / "fixture.mat", tmp_path / "results.mat"
    scipy.io.savemat(fixture, {"X": X.tocsc(), "y": y.astype(np.float64), "u": u})
    extra = ", 'loss', 'hinge', 'class_weight', 'balanced', 'weights', u" if weighted else ""
    script = f"""
        addpath('{os.path.join(ROOT, 'toolbox')}'); warning('off', 'all');
        load('{fixture}');
        model = blockfit_svm(X, y, struct('C', 0.25, 'tol', 1e-4, 'bias', 2{extra}));
        w = model.w; bias = model.bias; labels = blockfit_predict(model, X);
        save('-v7', '{results}', 'w', 'bias', 'labels');
    """
    subprocess.run(["octave-cli", "--no-history", "--eval", script], check=True, capture_output=True, timeout=300)
    theirs = scipy.io.loadmat(results)
    assert np.array_equal(bits(ours.coef_.T), bits(theirs["w"]))
    assert np.array_equal(bits(ours.intercept_), bits(theirs["bias"].reshape(-1)))
    assert np.array_equal(ours.predict(X), theirs["labels"].reshape(-1))


# The same bad call in both hosts: (Python call, the Octave call with the
# fixture's 1-based numbers). The fixture: X, two padded columns of 4 rows,
# the first sound, the second running past its rows; G, one sound column
# that names index 2.
SAME_REFUSALS = [
    (lambda X, G: bf.score(np.ones(4), X, [0, 2]), "score(ones(4, 1), X, [1 3])"),
    (lambda X, G: bf.score(np.ones(4), X, [1]), "score(ones(4, 1), X, 2)"),
    (lambda X, G: bf.score(np.ones(1), G, [0]), "score(1, G, 1)"),
    (lambda X, G: bf.featsum(G, np.ones(1), [0], -1), "featsum(G, 1, 1, -1)"),
    (lambda X, G: bf.featsum(G, np.ones(1), [0], 1), "featsum(G, 1, 1, 1)"),
    (lambda X, G: bf.featsum(G, np.zeros(0), [0], 4), "featsum(G, zeros(0, 1), 1, 4)"),
    (lambda X, G: bf.quadenv(np.ones((3, 3)), 1, 0, 1, 0, 0, 0, -1, 2, 1),
     "[v, ix, iy] = quadenv(ones(3), 1, 0, 1, 0, 1, 1, -1, 2, 1)"),
    (lambda X, G: bf.quadenv(np.ones((0, 3)), 1, 0, 1, 0, 0, 0, 2, 2, 1),
     "[v, ix, iy] = quadenv(zeros(0, 3), 1, 0, 1, 0, 1, 1, 2, 2, 1)"),
    (lambda X, G: bf.quadenv(np.ones((3, 3)), 1, 0, 1, 0, np.inf, 0, 2, 2, 1),
     "[v, ix, iy] = quadenv(ones(3), 1, 0, 1, 0, Inf, 1, 2, 2, 1)"),
    (lambda X, G: bf.unpack(X), "blockfit_unpack(X)"),
    (lambda X, G: bf.unpack(G, 1), "blockfit_unpack(G, 1)"),
    (lambda X, G: bf.train(X, np.ones(2), np.arange(2), 1.0), "blockfit_train(X, ones(2, 1), 1:2, 1)"),
    # training over G: each option's fault, the warm start's, the partitions', and X's values
    (lambda X, G: bf.train(G, [0.1], [0], 1.0), "blockfit_train(G, 0.1, 1, 1)"),
    (lambda X, G: bf.train(G, [1], [0.5], 1.0), "blockfit_train(G, 1, 0.5, 1)"),
    (lambda X, G: bf.train(G, [1], [0], -1.0), "blockfit_train(G, 1, 1, -1)"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, dim=1), "blockfit_train(G, 1, 1, 1, struct('dim', 1))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, P=[2]), "blockfit_train(G, 1, 1, 1, struct('P', 3))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, seed=-1), "blockfit_train(G, 1, 1, 1, struct('seed', -1))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, alpha=[2.0]), "blockfit_train(G, 1, 1, 1, struct('alpha', 2))"),
    (lambda X, G: bf.train(np.asfortranarray(np.hstack([G, G])), [1, 1], [0, 0], 1.0, partitions=[1, 1]),
     "blockfit_train([G G], [1 1], [1 1], 1, struct('partitions', [1 1]))"),
    (lambda X, G: bf.train(np.asfortranarray(np.array([[1], [2], [2], [np.inf]], np.float32)), [1], [0], 1.0),
     "blockfit_train(single([1; 2; 2; Inf]), 1, 1, 1)"),
    # the loss and the weights
    (lambda X, G: bf.train(G, [1], [0], 1.0, loss="l1"), "blockfit_train(G, 1, 1, 1, struct('loss', 'l1'))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, loss=2), "blockfit_train(G, 1, 1, 1, struct('loss', 2))"),
    (lambda X, G: bf.train(np.asfortranarray(np.hstack([G, G])), [1, 1], [0, 0], 1.0, loss="squared_hinge"),
     "blockfit_train([G G], [1 1], [1 1], 1, struct('loss', 'squared_hinge'))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, weights=[1, 2]), "blockfit_train(G, 1, 1, 1, struct('weights', [1 2]))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, weights=[-1]), "blockfit_train(G, 1, 1, 1, struct('weights', -1))"),
    (lambda X, G: bf.train(G, [1], [0], 1e300, weights=[1e10]),
     "blockfit_train(G, 1, 1, 1e300, struct('weights', 1e10))"),
    (lambda X, G: bf.train(np.asfortranarray(np.hstack([G, G])), [1, 1], [0, 0], 1.0, weights=[1, 2]),
     "blockfit_train([G G], [1 1], [1 1], 1, struct('weights', [1 2]))"),
    (lambda X, G: bf.train(G, [1], [0], 1.0, weights=[0.5], alpha=[0.75]),
     "blockfit_train(G, 1, 1, 1, struct('weights', 0.5, 'alpha', 0.75))"),
    (lambda X, G: bf.train(np.asfortranarray(np.hstack([G, G])), [0, 0], [0, 1], 1.0, loss="logistic", partitions=2),
     "blockfit_train([G G], [0 0], [1 2], 1, struct('loss', 'logistic', 'partitions', 2))"),
    (lambda X, G: bf.train(np.asfortranarray(np.hstack([G, G])), [0, 0], [0, 0], 1.0, loss="logistic"),
     "blockfit_train([G G], [0 0], [1 1], 1, struct('loss', 'logistic'))"),
    (lambda X, G: bf.pack(np.array([[0.1]])), "blockfit_pack(0.1)"),
    # dualfit over G twice, or once: a visit past q, P past w, a NaN bound
    (lambda X, G: bf.dualfit(np.asfortranarray(np.hstack([G, G])), [0, 1], [1, 1], [1.0], np.zeros(2), np.zeros(2), [],
                             np.ones(2, bool), np.zeros(1), 1.0, [0, 1]),
     "dualfit([G G], int32([1 2]), single([1 1]), 1, zeros(2, 1), zeros(2, 1), uint32([]), true(2, 1), 0, 1, [1 2])"),
    (lambda X, G: bf.dualfit(G, [0], [1], [1.0], np.zeros(1), np.zeros(2), [2], np.ones(1, bool), np.zeros(1), 1.0,
                             [0]), "dualfit(G, int32(1), single(1), 1, 0, zeros(2, 1), uint32(3), true, 0, 1, 1)"),
    (lambda X, G: bf.dualfit(G, [0], [1], [1.0], np.zeros(1), np.zeros(2), [], np.ones(1, bool), np.zeros(1),
                             np.nan, [0]), "dualfit(G, int32(1), single(1), 1, 0, zeros(2, 1), uint32([]), true, 0, NaN, 1)"),
]


@pytest.mark.skipif(not octave_ready(), reason="octave-cli or the compiled plug-ins are not there")
def test_the_same_bad_call_gets_the_same_identifier_in_octave_and_python():
    X = np.asfortranarray(np.array([[1, 1], [1, 1], [1, 3], [3, 0]], np.float32))
    G = np.asfortranarray(np.array([[1], [2], [2], [3]], np.float32))
    ours = []
    for call, _ in SAME_REFUSALS:
        with pytest.raises((bf.BlockfitValueError, bf.BlockfitTypeError)) as caught:
            call(X, G)
        ours.append(caught.value.identifier)
    lines = "".join(f"try, {octave}; disp('none'); catch e, disp(e.identifier); end\n" for _, octave in SAME_REFUSALS)
    script = (f"addpath('{os.path.join(ROOT, 'toolbox')}'); X = single([1 1; 1 1; 1 3; 3 0]); G = single([1; 2; 2; 3]);\n"
              + lines)
    run = subprocess.run(["octave-cli", "--no-history", "--eval", script], check=True, capture_output=True,
                         text=True, timeout=300)
    assert run.stdout.split() == ours


# -- a bad call never takes the interpreter down ------------------------------

def random_argument(rng):
    """An array of a random dtype and shape (or a Compact, a list, None),
    with values that make headers, NaN, infinities and huge numbers."""
    pool = np.array([0, 1, 2, 3, 4, 5, 8, 100, -1, -2, 0.5, 2.5, 1e9, 2.0 ** 31, 1e30, np.nan, np.inf, -np.inf])
    kind = rng.integers(0, 9)
    shape = tuple(int(n) for n in rng.integers(0, 6, rng.integers(0, 3)))
    values = rng.choice(pool, size=shape) if shape else rng.choice(pool)
    if kind == 0:
        return None
    if kind == 1:
        try:  # a Compact checks its starts when made
            return bf.Compact(rng.choice(pool, size=int(rng.integers(0, 12))).astype(np.float32),
                              np.cumsum(rng.integers(0, 4, int(rng.integers(0, 5)))))
        except (bf.BlockfitValueError, bf.BlockfitTypeError):
            return None
    if kind == 2:
        return [int(v) for v in rng.integers(-3, 9, int(rng.integers(0, 4)))]
    dtype = [np.float64, np.float32, np.int32, np.uint32, np.bool_, np.int64][kind - 3]
    with np.errstate(invalid="ignore", over="ignore"):
        a = np.asarray(values).astype(dtype) if dtype in (np.float64, np.float32) else \
            np.nan_to_num(np.asarray(values, dtype=np.float64), posinf=7, neginf=-7).clip(-9, 9).astype(dtype)
    return np.asfortranarray(a) if rng.random() < 0.8 else np.ascontiguousarray(a)


CALLS = [(bf.score, 3), (bf.featsum, 4), (bf.dualfit, 11), (bf.quadenv, 10), (bf.unpack, 2), (bf.pack, 1)]


@pytest.mark.parametrize("call,count", CALLS, ids=[c[0].__name__ for c in CALLS])
def test_random_calls_are_answered_or_refused(call, count):
    rng = np.random.default_rng(count)
    for _ in range(400):
        args = [random_argument(rng) for _ in range(count)]
        try:
            call(*args)
        except (bf.BlockfitValueError, bf.BlockfitTypeError):
            pass


def test_random_caches_in_otherwise_sound_calls_are_answered_or_refused():
    """Feature matrices of header-like values, padded and compact, in calls
    whose other arguments are sound: what reaches the gateways' checks."""
    rng = np.random.default_rng(23)
    pool = np.array([0, 1, 2, 3, 4, 5, 6, 8, -1, 0.5, 2.5, 1e9, np.nan, np.inf], dtype=np.float32)
    for trial in range(300):
        M, N, D = int(rng.integers(1, 9)), int(rng.integers(1, 6)), int(rng.integers(1, 9))
        X = np.asfortranarray(rng.choice(pool, size=(M, N)))
        if trial % 2:
            data = rng.choice(pool, size=int(rng.integers(0, 20)))
            starts = np.concatenate([[0], np.cumsum(rng.integers(1, 5, N))])
            data = np.resize(data, starts[-1]).astype(np.float32)
            X = bf.Compact(data, starts)
        calls = [
            lambda: bf.score(np.ones(D), X, rng.integers(0, N, 4)),
            lambda: bf.featsum(X, np.ones(N), rng.integers(0, N, 4), D),
            lambda: bf.dualfit(X, np.arange(N, dtype=np.int32), np.ones(N, np.float32), np.ones(N), np.zeros(N),
                               np.zeros(D), [0], np.ones(N, bool), np.zeros(1), 1.0, rng.permutation(N)),
            lambda: bf.train(X, np.ones(N, np.float32), np.arange(N, dtype=np.int32), 1.0, passes=3, verbose=False),
            lambda: bf.unpack(X),
        ]
        for call in calls:
            try:
                call()
            except (bf.BlockfitValueError, bf.BlockfitTypeError):
                pass


# -- bad training calls, the same through both hosts ----------------------------

# Each row: a name, the call in Octave (X, b, ids as set below), the same
# call in Python, and the identifier both must raise. Every check of a
# training call is made once, in the compiled gateway both hosts run.
XT = bf.pack(np.array([[1.0, 0.0], [0.0, 2.0]]))
BT, IDT = np.ones(2, np.float32), np.array([1, 2], np.int32)


# two examples in the padded form, the second's one value v (an Octave
# expression with %s for v beside it): what only a hand-made X can hold,
# since packing refuses a value that is not a finite single
XN_OCTAVE = "single ([1 1; 1 2; 1 2; 1 %s])"


def x_holding(v):
    return np.asfortranarray(np.array([[1, 1], [1, 2], [1, 2], [1, v]], np.float32))


def train(**options):
    return lambda: bf.train(XT, BT, IDT, 1.0, **{"verbose": False, **options})


OCTAVE_SETUP = "X = blockfit_pack ([1 0; 0 2]); b = single ([1 1]); ids = int32 ([1 2]);"
T = "blockfit_train (X, b, ids, 1, struct ('verbose', false, %s))"
MEMORY = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
TRAIN_CALLS = [
    ("dim below an index", T % "'dim', 1", train(dim=1), "badDim"),
    ("dim NaN", T % "'dim', NaN", train(dim=np.nan), "badDim"),
    ("passes as text", T % "'passes', '5'", train(passes="5"), "badPasses"),
    ("passes 0", T % "'passes', 0", train(passes=0), "badPasses"),
    ("tol 0", T % "'tol', 0", train(tol=0), "badTol"),
    ("seconds, two of them", T % "'seconds', [1 2]", train(seconds=np.array([1.0, 2.0])), "badSeconds"),
    ("shrinking 2", T % "'shrinking', 2", train(shrinking=2), "badShrinking"),
    ("verbose as text", "blockfit_train (X, b, ids, 1, struct ('verbose', 'yes'))",
     lambda: bf.train(XT, BT, IDT, 1.0, verbose="yes"), "badVerbose"),
    ("verbose NaN", "blockfit_train (X, b, ids, 1, struct ('verbose', NaN))",
     lambda: bf.train(XT, BT, IDT, 1.0, verbose=np.nan), "badVerbose"),
    ("seed negative", T % "'seed', -1", train(seed=-1), "badSeed"),
    ("seed past 2^32 - 1", T % "'seed', 2^32", train(seed=2 ** 32), "badSeed"),
    ("P past dim", T % "'P', 3, 'dim', 2", train(P=[2], dim=2), "badP"),
    ("P past the largest index", T % "'P', 3", train(P=[2]), "badP"),
    ("P not whole", T % "'P', 1.5", train(P=[0.5]), "badP"),
    ("P as a cell, or text", T % "'P', {{1}}", train(P="a"), "badP"),
    ("P sparse, or nested", T % "'P', sparse (1)", train(P=[[0], [0, 1]]), "badP"),
    ("a negative dual", T % "'alpha', [-1 0]", train(alpha=np.array([-1.0, 0.0])), "badStart"),
    ("a NaN dual", T % "'alpha', [NaN 0]", train(alpha=np.array([np.nan, 0.0])), "badStart"),
    ("duals as text", T % "'alpha', 'ab'", train(alpha="ab"), "badStart"),
    ("alpha of the wrong length", T % "'alpha', [0 0 0]", train(alpha=np.zeros(3)), "badStart"),
    ("a group's duals past beta", "blockfit_train (X, b, int32 ([1 1]), 1, struct ('alpha', [0.7 0.7]))",
     lambda: bf.train(XT, BT, np.array([1, 1]), 1.0, alpha=[0.7, 0.7], verbose=False), "badStart"),
    ("partitions 0", T % "'partitions', 0", train(partitions=0), "badPartitions"),
    ("more partitions than examples", T % "'partitions', 3", train(partitions=3), "badPartitions"),
    ("partition sizes past N", T % "'partitions', [1 2]", train(partitions=[1, 2]), "badPartitions"),
    ("a partition of no examples", T % "'partitions', [2 0]", train(partitions=[2, 0]), "badPartitions"),
    ("one partition size that is not N", T % "'partitions', [1 1 1]", train(partitions=[1]), "badPartitions"),
    ("partitions as text", T % "'partitions', 'ab'", train(partitions="ab"), "badPartitions"),
    ("a group split by the partitions", "blockfit_train (X, b, int32 ([5 5]), 1, struct ('partitions', 2))",
     lambda: bf.train(XT, BT, np.array([5, 5]), 1.0, partitions=2), "groupSplit"),
    ("beta Inf", "blockfit_train (X, b, ids, Inf)", lambda: bf.train(XT, BT, IDT, np.inf), "badBound"),
    ("beta NaN", "blockfit_train (X, b, ids, NaN)", lambda: bf.train(XT, BT, IDT, np.nan), "badBound"),
    ("beta as text", "blockfit_train (X, b, ids, 'a')", lambda: bf.train(XT, BT, IDT, "a"), "badBound"),
    ("a NaN target", "blockfit_train (X, [1 NaN], ids, 1)",
     lambda: bf.train(XT, np.array([1, np.nan]), IDT, 1.0), "badTargets"),
    ("an infinite target", "blockfit_train (X, [1 -Inf], ids, 1)",
     lambda: bf.train(XT, np.array([1, -np.inf]), IDT, 1.0), "badTargets"),
    ("a target a single does not hold", "blockfit_train (X, [1 0.1], ids, 1)",
     lambda: bf.train(XT, np.array([1, 0.1]), IDT, 1.0), "badTargets"),
    ("a NaN value in X", f"blockfit_train ({XN_OCTAVE % 'NaN'}, b, ids, 1)",
     lambda: bf.train(x_holding(np.nan), BT, IDT, 1.0), "notFinite"),
    ("a NaN value in X, in partitions", f"blockfit_train ({XN_OCTAVE % 'NaN'}, b, ids, 1, struct ('partitions', 2))",
     lambda: bf.train(x_holding(np.nan), BT, IDT, 1.0, partitions=2), "notFinite"),
    ("an infinite value in X", f"blockfit_train ({XN_OCTAVE % '-Inf'}, b, ids, 1)",
     lambda: bf.train(x_holding(-np.inf), BT, IDT, 1.0), "notFinite"),
    ("a NaN in a SciPy matrix, packed for train", "blockfit_train (single ([1 1; 1 2; 1 2; 1 NaN]), b, ids, 1)",
     lambda: bf.train(sp.csc_matrix(np.array([[1.0, 0.0], [0.0, np.nan]])), BT, IDT, 1.0), "notFinite"),
    ("ids of three columns", "blockfit_train (X, b, int32 (1:3), 1)",
     lambda: bf.train(XT, BT, np.arange(3), 1.0), "badIds"),
    ("ids not whole", "blockfit_train (X, b, [1.5 2], 1)", lambda: bf.train(XT, BT, [1.5, 2], 1.0), "badIds"),
    ("X of doubles", "blockfit_train (double (X), b, ids, 1)",
     lambda: bf.train(np.asfortranarray(XT, np.float64), BT, IDT, 1.0), "badFeatures"),
    ("a column past its rows", "blockfit_train (single ([1 1; 1 1; 2 2]), b, ids, 1)",
     lambda: bf.train(np.asfortranarray(np.array([[1, 1], [1, 1], [2, 2]], np.float32)), BT, IDT, 1.0),
     "columnPastEnd"),
]
if MEMORY < 40e9:  # w and the solver's sum of 2^31 - 1 doubles each
    TRAIN_CALLS.append(("dim near 2^31", T % "'dim', 2^31 - 1", train(dim=2 ** 31 - 1), "outOfMemory"))


@pytest.mark.parametrize("name,octave,call,what", TRAIN_CALLS, ids=[r[0] for r in TRAIN_CALLS])
def test_bad_training_calls_are_refused_and_change_nothing(name, octave, call, what):
    arrays = [XT, BT, IDT]
    before = [a.copy() for a in arrays]
    with pytest.raises((ValueError, TypeError)) as caught:
        call()
    assert caught.value.identifier == "blockfit:train:" + what
    assert all(np.array_equal(a, b) for a, b in zip(arrays, before))


@pytest.mark.skipif(not octave_ready(), reason="octave-cli or the compiled plug-ins are not there")
def test_bad_training_calls_get_the_same_identifier_in_octave(tmp_path):
    lines = [f"addpath ('{os.path.join(ROOT, 'toolbox')}'); {OCTAVE_SETUP}"]
    for _, octave, _, _ in TRAIN_CALLS:
        lines.append(f"try, {octave}; disp ('accepted'); catch err, disp (err.identifier); end")
    out = subprocess.run(["octave-cli", "--no-history", "--quiet", "--eval", "\n".join(lines)], check=True,
                         capture_output=True, text=True, timeout=300).stdout.split()
    assert out == ["blockfit:train:" + what for _, _, _, what in TRAIN_CALLS]


def test_training_takes_numbers_of_other_dtypes_with_the_same_bits():
    a = bf.train(XT, BT, IDT, 1.0, passes=7, tol=1e-3, verbose=False)
    b = bf.train(XT, [1, 1], [1, 2], 1, passes=np.int32(7), tol=np.float32(1e-3), verbose=False)
    c = bf.train(XT, BT.astype(">f4"), IDT.astype(np.int64), np.float32(1.0), passes=7.0, tol=1e-3, verbose=False)
    tol32 = bf.train(XT, BT, IDT, 1.0, passes=7, tol=float(np.float32(1e-3)), verbose=False)
    assert np.array_equal(bits(b[0]), bits(tol32[0])) and np.array_equal(bits(a[0]), bits(c[0]))


def test_python_messages_count_from_0():
    with pytest.raises(ValueError, match=r"from 0 to 1; P\[0\] is 2"):
        train(P=[2], dim=2)()
    with pytest.raises(ValueError, match=r"alpha\[1\] is -1"):
        train(alpha=[0.5, -1])()


def test_pack_leaves_an_unsorted_matrix_as_it_was():
    S = sp.csc_matrix((np.array([1.0, 2.0]), np.array([1, 0]), np.array([0, 2])), shape=(2, 1))
    S.has_sorted_indices = False
    twin = sp.csc_matrix((S.data, S.indices, S.indptr), shape=S.shape)  # the same buffers
    S.indices.flags.writeable = False
    X = bf.pack(S)
    assert list(twin.indices) == [1, 0] and list(S.indices) == [1, 0]
    assert np.array_equal(X, bf.pack(np.array([[2.0], [1.0]])))


@pytest.mark.parametrize("D,where", [(np.array([[1], [2 ** 53 + 1]], np.int64), "D[1, 0] = 9007199254740993"),
                                     (np.array([0, 2 ** 64 - 1], np.uint64), "D[1, 0] = 18446744073709551615"),
                                     (np.array([[0, -(2 ** 63) + 1]], np.int64), "D[0, 1] = -9223372036854775807")])
def test_pack_refuses_64_bit_integers_a_single_does_not_hold(D, where):
    with pytest.raises(ValueError, match=where.replace("[", r"\[").replace("]", r"\]")) as caught:
        bf.pack(D)
    assert caught.value.identifier == "blockfit:pack:notSingle"


def test_arrays_of_another_byte_order_are_read_as_numbers():
    w = np.arange(1.0, 11.0)
    assert np.array_equal(bf.score(w.astype(">f8"), XW, [0, 1]), bf.score(w, XW, [0, 1]))
    assert np.array_equal(bf.featsum(np.asfortranarray(XW.astype(">f4")), np.array([1.0, 2.0]).astype(">f8"), [0, 1], 8),
                          bf.featsum(XW, np.array([1.0, 2.0]), [0, 1], 8))
    M = np.random.default_rng(3).standard_normal((6, 5))
    ours = bf.quadenv(M.astype(">f8"), 0.5, 0, 0.5, 0, 0, 0, 5, 6, 1)
    assert all(np.array_equal(x, y) for x, y in zip(ours, bf.quadenv(M, 0.5, 0, 0.5, 0, 0, 0, 5, 6, 1)))


@pytest.mark.parametrize("s", [[1, 0, 1], np.array([1, 0, 1]), np.array([1, 0, 1], np.int32),
                               np.array([1, 0, 1], ">i8"), np.array([1, 0, 1], np.uint16),
                               np.array([1, 9, 0, 9, 1, 9])[::2], np.array([[1, 0, 1]]).T])
def test_column_lists_of_any_integer_dtype_and_layout_select_the_same_columns(s):
    assert np.array_equal(bits(bf.score(W, XW, s)), bits(bf.score(W, XW, [1, 0, 1])))
    assert np.array_equal(bits(bf.featsum(XW, np.array([0.5, 3.0]), s, 10)),
                          bits(bf.featsum(XW, np.array([0.5, 3.0]), [1, 0, 1], 10)))


def test_a_column_number_a_double_does_not_hold_is_refused_alike_from_every_dtype():
    messages = set()
    for dtype in (np.int64, np.int32, ">i8", np.uint64):
        s = np.array([0, 2 ** 53 + 1 if np.dtype(dtype).itemsize == 8 else 2 ** 31 - 1], dtype)
        with pytest.raises(ValueError, match=r"s\[1\] is \d+, which is not a column") as caught:
            bf.score(W, XW, s)
        assert caught.value.identifier == "blockfit:score:badColumnNumber"
        messages.add((np.dtype(dtype).itemsize, str(caught.value)))
    assert len(messages) == 2  # one message for the 64-bit lists, one for the 32-bit


def test_quadenv_refuses_an_array_of_three_dimensions():
    with pytest.raises(ValueError) as caught:
        bf.quadenv(np.ones((3, 3, 2)), 1, 0, 1, 0, 0, 0, 2, 2, 1)
    assert caught.value.identifier == "blockfit:quadenv:notMatrix"


@pytest.mark.skipif(not octave_ready(), reason="octave-cli or the compiled plug-ins are not there")
def test_ctrl_c_stops_blockfit_train_in_octave(tmp_path):
    """A training with no limit in sight ends soon after Ctrl-C: the plug-in
    sees Octave's interrupt between passes."""
    script = tmp_path / "long.m"
    script.write_text(f"""
        addpath ('{os.path.join(ROOT, 'toolbox')}');
        randn ('seed', 1); rand ('seed', 1);
        F = double (single (randn (100, 2000) .* (rand (100, 2000) < 0.3)));
        X = blockfit_pack (F .* sign (randn (1, 2000)), 'compact');
        disp ('training'); fflush (stdout);
        blockfit_train (X, ones (1, 2000, 'single'), int32 (1:2000), 100, ...
                        struct ('tol', 1e-300, 'passes', 1e9, 'shrinking', false, 'verbose', false));
        disp ('returned');
    """)
    run = subprocess.Popen(["octave-cli", "--no-history", "--quiet", str(script)], stdout=subprocess.PIPE, text=True)
    assert run.stdout.readline().strip() == "training"
    time.sleep(1.0)
    run.send_signal(signal.SIGINT)
    try:
        out, _ = run.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        run.kill()
        pytest.fail("blockfit_train went on after Ctrl-C")
    assert "returned" not in out


@pytest.mark.parametrize("piece", [7, 100, 1 << 24])
def test_pack_and_unpack_in_pieces_give_the_bits_of_one_call(monkeypatch, piece):
    """Large matrices are packed and unpacked a range of columns at a time
    (Ctrl-C is seen between two); the pieces change nothing."""
    import blockfit._calls as calls
    rng = np.random.default_rng(31)
    S = random_sparse(rng, 40, 60, 0.2)
    whole = [bf.pack(S), bf.pack(S, compact=True), bf.pack(S.toarray())]
    monkeypatch.setattr(calls, "_PIECE", piece)
    pieces = [bf.pack(S), bf.pack(S, compact=True), bf.pack(S.toarray())]
    assert np.array_equal(whole[0], pieces[0]) and np.array_equal(whole[2], pieces[2])
    assert np.array_equal(whole[1].data, pieces[1].data) and np.array_equal(whole[1].starts, pieces[1].starts)
    for X in pieces[:2]:
        for D in (None, 45):
            U = bf.unpack(X, D)
            assert U.shape == (40 if D is None else D, 60) and (U[:40] != S).nnz == 0
    bad = S.tolil()
    bad[3, 50] = 0.1
    with pytest.raises(ValueError, match=r"D\[3, 50\] = 0.1"):
        bf.pack(bad.tocsc())
    X = pieces[0].copy(order="F")
    X[0, 50] = 1000  # more blocks than the column holds
    with pytest.raises(ValueError, match="column 50 names index 0"):
        bf.unpack(X)


@pytest.mark.parametrize("options,stopped", [({"passes": 1}, "passes"), ({"seconds": 1e-9}, "seconds"),
                                             ({"passes": 2, "partitions": 2}, "passes")],
                         ids=["the passes limit", "the seconds limit", "in partitions"])
def test_a_run_short_of_tol_warns(options, stopped):
    rng = np.random.default_rng(3)
    X = bf.pack(np.round(rng.standard_normal((6, 200)) * 4) / 4)
    with pytest.warns(bf.ConvergenceWarning, match=f"stopped at its {stopped} limit"):
        _, info = bf.train(X, np.ones(200), np.arange(200), 1.0, tol=1e-15, **options)
    assert not info["converged"] and info["stopped"] == stopped
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert bf.train(X, np.ones(200), np.arange(200), 1.0, passes=10000)[1]["converged"]


def test_a_callback_that_cannot_be_called_is_refused_before_any_pass():
    with pytest.raises(TypeError) as caught:
        bf.train(XT, BT, IDT, 1.0, callback=5)
    assert caught.value.identifier == "blockfit:train:badCallback"


@pytest.mark.parametrize("threads", ["1", "3", "16"])
def test_the_first_nan_is_named_whatever_the_threads(monkeypatch, threads):
    rng = np.random.default_rng(4)
    S = sp.random(50, 20000, 0.1, random_state=4, format="csc", dtype=np.float64)
    S.data = np.round(S.data * 8) / 8 + 0.125
    for c in (17000, 6001, 9000):
        S.data[S.indptr[c]] = np.inf if c == 9000 else np.nan
    monkeypatch.setenv("BLOCKFIT_THREADS", threads)
    with pytest.raises(ValueError) as caught:
        bf.train(S, np.ones(20000), rng.permutation(20000), 1.0)
    assert caught.value.identifier == "blockfit:train:notFinite"
    assert f"column {6001} holds nan at index {S.indices[S.indptr[6001]]}" in str(caught.value)
