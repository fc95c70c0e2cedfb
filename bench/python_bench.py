"""The Python package against SciPy as a Python user writes it (S.T @ w,
S @ a, S[:, s].T @ w), on the standard and short workloads of the C++
benchmark; training against the peer library's own Python binding (the
same L1-loss SVM dual without bias) to within 0.1% of the optimum; and
LinearSVM.fit (hinge and squared hinge) and LogisticRegression.fit against
scikit-learn's LinearSVC and LogisticRegression(solver='liblinear') of the
same problems, class by class to the same objective, on this machine's
manual pages and on long blocks; score and featsum also over a bag of words of this
machine's package descriptions, on one thread and on all. Prints
Markdown tables. Figures are medians of runs of one
call each; ratio = SciPy's (or the peer's) time / blockfit's (higher is
better)."""
import glob
import gzip
import os
import re
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

import blockfit as bf


def timed(call, runs=5):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def runs_matrix(rng, D, N, blocks, length):
    """N columns of `blocks` runs of `length` values at random places, one
    run in each of `blocks` equal slices of 1..D; values a float32 holds."""
    slice_ = D // blocks
    starts = rng.integers(0, slice_ - length, (N, blocks)) + np.arange(blocks) * slice_
    rows = (starts[:, :, None] + np.arange(length)).reshape(N, -1)
    values = rng.standard_normal(rows.shape).astype(np.float32).astype(np.float64)
    indptr = np.arange(N + 1) * rows.shape[1]
    return sp.csc_matrix((values.reshape(-1), rows.reshape(-1), indptr), shape=(D, N))


def kernel_rows(name, S, rng, compact=False):
    D, N = S.shape
    X = bf.pack(S, compact=compact)
    w, a = rng.standard_normal(D), rng.standard_normal(N)
    order = rng.permutation(N)
    everything = np.arange(N)
    rows = []
    t_ours = timed(lambda: bf.score(w, X, everything))
    t_scipy = timed(lambda: S.T @ w)
    rows.append((f"{name}: score, every column in storage order", t_ours, "S.T @ w", t_scipy))
    t_ours = timed(lambda: bf.score(w, X, order))
    t_scipy = timed(lambda: S[:, order].T @ w, runs=3)
    rows.append((f"{name}: score, every column in random order", t_ours, "S[:, s].T @ w", t_scipy))
    t_ours = timed(lambda: bf.featsum(X, a, everything, D))
    t_scipy = timed(lambda: S @ a)
    rows.append((f"{name}: featsum, every column", t_ours, "S @ a", t_scipy))
    return rows


def primal(S_signed, w, C):
    """1/2 |w|^2 + C sum max(0, 1 - w.x_e), the columns of S_signed holding y_e x_e."""
    margins = S_signed.T @ w
    return 0.5 * w @ w + C * np.maximum(0.0, 1.0 - margins).sum()


def training_row(name, S, y, C):
    """Time to within 0.1% of the optimum: blockfit.train with its defaults
    (compact form), and the peer's Python binding with its tolerance
    tightened from 0.1 by factors of 10 until its model is as good."""
    D, N = S.shape
    signed = sp.csc_matrix(S @ sp.diags(y))
    X = bf.pack(signed, compact=True)
    b, ids = np.ones(N, np.float32), np.arange(N, dtype=np.int32)
    w_best, info = bf.train(X, b, ids, C, tol=1e-7, passes=100000, verbose=False)
    best = info["primal"]
    ours = []
    for _ in range(3):
        t0 = time.perf_counter()
        w, info = bf.train(X, b, ids, C, verbose=False)
        ours.append((time.perf_counter() - t0, info["primal"]))
    t_ours, f_ours = sorted(ours)[1]
    peer = peer_time(S, y, C, best)
    if peer is None:
        return f"| {name} | {t_ours:.3f} s, {100 * (f_ours / best - 1):.4f}% above | (the peer's Python binding is not installed) | |"
    t_peer, f_peer, eps = peer
    return (f"| {name} | {t_ours:.3f} s, {100 * (f_ours / best - 1):.4f}% above | {t_peer:.3f} s (eps {eps:g}), "
            f"{100 * (f_peer / best - 1):.4f}% above | {t_peer / t_ours:.2f}x |")


def peer_time(S, y, C, best):
    """The peer's Python binding to within 0.1% of the optimum `best`: its
    tolerance tightened from 0.1 by factors of 10 until three runs in a row
    reach it (its visit order differs from run to run); the median run's
    (seconds, primal, eps), or None when the binding is not installed."""
    D, _ = S.shape
    signed = sp.csc_matrix(S @ sp.diags(y))
    try:
        import scipy
        import liblinearutil as peer
        # this build of the binding takes numpy's ctypeslib from scipy,
        # where older SciPy had it
        if not hasattr(scipy, "ctypeslib"):
            scipy.ctypeslib = np.ctypeslib
    except ImportError:
        return None
    prob = peer.problem(y, sp.csr_matrix(S.T))

    def run_peer(eps):
        t0 = time.perf_counter()
        model = peer.train(prob, peer.parameter(f"-s 3 -c {C} -e {eps} -B -1 -q"))
        seconds = time.perf_counter() - t0
        w_peer, _ = model.get_decfun()
        w_peer = np.array(w_peer[:D] + [0.0] * (D - len(w_peer)))
        if model.get_labels()[0] != 1:
            w_peer = -w_peer
        return seconds, primal(signed, w_peer, C)

    eps = 0.1
    while True:
        peers = sorted(run_peer(eps) for _ in range(3))
        if all(f <= best * (1 + 1e-3) for _, f in peers) or eps < 1e-9:
            break
        eps /= 10
    return peers[1][0], peers[1][1], eps


def manual_pages(per_section=4000):
    """Documents and labels: this machine's manual pages, labelled by their
    section (1, 3, 5, 7, 8), at most per_section of each."""
    texts, labels = [], []
    for section in ("1", "3", "5", "7", "8"):
        for path in sorted(glob.glob(f"/usr/share/man/man{section}/*.gz"))[:per_section]:
            try:
                with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            texts.append(re.sub(r"\\f[BIRP]|\\-", " ", text))
            labels.append(section)
    return texts, np.array(labels)


def package_descriptions():
    """Descriptions and Sections of the packages in this machine's apt
    lists (empty when it has none)."""
    try:
        files = subprocess.run(["apt-get", "indextargets", "--format", "$(FILENAME)", "Created-By: Packages"],
                               capture_output=True, text=True, check=True).stdout.split()
        text = "".join(subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", f], capture_output=True, text=True,
                                      errors="replace", check=True).stdout for f in files)
    except (OSError, subprocess.CalledProcessError):
        return [], np.array([])
    texts, labels = [], []
    for stanza in text.split("\n\n"):
        fields, last = {}, None
        for line in stanza.split("\n"):
            if line.startswith(" ") and last == "Description":
                fields[last] += " " + line.strip()
            elif ":" in line:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
        if "Description" in fields and "Section" in fields:
            texts.append(fields["Description"])
            labels.append(fields["Section"].split("/")[-1])
    return texts, np.array(labels)


def one_vs_rest_row():
    """LinearSVM with its defaults, one class per Section of the package
    descriptions: how many classes end above tol (uncertified)."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    texts, labels = package_descriptions()
    if not texts:
        return "| package descriptions | (no apt lists on this machine) | | | |"
    F = TfidfVectorizer(sublinear_tf=True, min_df=2).fit_transform(texts).astype(np.float32)
    model = bf.LinearSVM().fit(F, labels)
    t = timed(lambda: bf.LinearSVM().fit(F, labels), runs=3)
    above = int((model.dual_gap_ > model.tol).sum())
    return (f"| package descriptions by Section ({len(model.classes_)} classes, {F.shape[0]:,} x {F.shape[1]:,}, "
            f"tf-idf), C = 1 | {t:.2f} s | {model.n_iter_} | {above} of {len(model.classes_)} | "
            f"{model.dual_gap_.max():.5f} |")


def objective(coef, intercept, X, y_pm, C, loss):
    """The estimators' primal: the intercept a penalized weight of a
    constant feature of value 1."""
    margins = y_pm * (X @ coef + intercept)
    if loss == "logistic":
        terms = np.logaddexp(0.0, -margins)
    else:
        h = np.maximum(0.0, 1.0 - margins)
        terms = h if loss == "hinge" else h * h
    return 0.5 * (coef @ coef + intercept * intercept) + C * terms.sum()


def estimator_row(name, X, y, X_test, y_test, C, loss):
    """LinearSVM.fit with its defaults and the loss (within 0.1% of each
    class's optimum) against LinearSVC(loss=loss, dual=True) with its tol
    tightened from 1e-1 by factors of 10 until every class's objective is
    as good (within 0.1% of the optimum that LinearSVM reaches at tol
    1e-7); medians of three fits."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.svm import LinearSVC

    def ours_with(**params):
        if loss == "logistic":
            return bf.LogisticRegression(C=C, **params)
        return bf.LinearSVM(C=C, loss=loss, **params)

    def peer_with(tol):
        if loss == "logistic":  # the same problem: the intercept penalized, one-vs-rest
            return LogisticRegression(solver="liblinear", dual=True, multi_class="ovr", C=C, tol=tol,
                                      max_iter=1000000)
        return LinearSVC(loss=loss, dual=True, C=C, tol=tol, max_iter=1000000)

    best = ours_with(tol=1e-7, max_iter=100000).fit(X, y)
    classes = best.classes_
    problems = [classes[1]] if classes.size == 2 else list(classes)

    def worst(model):
        """The largest excess over the optimum, among the classes."""
        excess = []
        for k, c in enumerate(problems):
            y_pm = np.where(y == c, 1.0, -1.0)
            f_best = objective(best.coef_[k], best.intercept_[k], X, y_pm, C, loss)
            excess.append(objective(model.coef_[k], model.intercept_[k], X, y_pm, C, loss) / f_best - 1)
        return max(excess)

    def fit(make):
        t0 = time.perf_counter()
        model = make().fit(X, y)
        return time.perf_counter() - t0, model

    ours = sorted((fit(lambda: ours_with()) for _ in range(3)), key=lambda r: r[0])[1]
    tol = 1e-1
    while True:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # its convergence warnings at loose tolerances
            peers = sorted((fit(lambda: peer_with(tol)) for _ in range(3)), key=lambda r: r[0])
        if all(worst(m) <= 1e-3 for _, m in peers) or tol < 1e-9:
            break
        tol /= 10
    t_ours, m_ours = ours
    t_peer, m_peer = peers[1]
    return (f"| {name}, {loss} | {t_ours:.3f} s, {100 * worst(m_ours):.3f}% above, accuracy {m_ours.score(X_test, y_test):.3f} "
            f"| {t_peer:.3f} s (tol {tol:g}), {100 * worst(m_peer):.3f}% above, accuracy "
            f"{m_peer.score(X_test, y_test):.3f} | {t_peer / t_ours:.2f}x |")


def estimator_rows(rng):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.model_selection import train_test_split
    rows = []
    texts, labels = manual_pages()
    if len(set(labels)) >= 2:
        a, b, y_a, y_b = train_test_split(texts, labels, test_size=0.2, random_state=0, stratify=labels)
        vectorizer = TfidfVectorizer(token_pattern=r"[A-Za-z_][A-Za-z_0-9]+", sublinear_tf=True, min_df=2)
        X_a = vectorizer.fit_transform(a).astype(np.float32).astype(np.float64)
        X_b = vectorizer.transform(b).astype(np.float32).astype(np.float64)
        for loss in ("hinge", "squared_hinge", "logistic"):
            rows.append(estimator_row(f"manual pages by section ({len(set(labels))} classes, {X_a.shape[0]:,} x "
                                      f"{X_a.shape[1]:,}, tf-idf), C = 1", X_a, y_a, X_b, y_b, 1.0, loss))
    else:
        rows.append("| manual pages | (this machine has too few manual pages) | | |")
    S = runs_matrix(rng, 20000, 24000, 8, 100)
    truth = rng.standard_normal(20000)
    y = np.sign(S.T @ truth)
    y[y == 0] = 1
    flip = rng.random(y.size) < 0.1
    y[flip] = -y[flip]
    X = sp.csr_matrix(S.T)
    for loss in ("hinge", "squared_hinge", "logistic"):
        rows.append(estimator_row("long blocks: 20,000 x 20,000 (8 runs of 100 values), 2 classes, C = 0.01",
                                  X[:20000], y[:20000], X[20000:], y[20000:], 0.01, loss))
    return rows


def bag_of_words():
    """The package descriptions as counts of words (features x documents,
    CSC), or None without apt lists."""
    from sklearn.feature_extraction.text import CountVectorizer
    texts, _ = package_descriptions()
    if not texts:
        return None
    return sp.csc_matrix(CountVectorizer().fit_transform(texts).T.astype(np.float64))


def main():
    rng = np.random.default_rng(1)
    threads = os.cpu_count() or 1
    print(f"\n### Python: blockfit against SciPy (median of 5 calls; ratio = SciPy / blockfit; {threads} threads "
          f"unless a row says one)\n")
    print("| work | blockfit (ms) | SciPy form | SciPy (ms) | ratio |")
    print("|---|---:|---|---:|---:|")
    workloads = [("standard", runs_matrix(rng, 20000, 20000, 8, 100)),
                 ("short", runs_matrix(rng, 50000, 200000, 10, 1))]
    words = bag_of_words()
    if words is not None:  # text: one-value blocks of a real vocabulary, on one thread and on all
        name = f"text ({words.shape[1]:,} package descriptions, {words.nnz:,} words, compact)"
        workloads += [(name + ", one thread", words), (name, words)]
    for name, S in workloads:
        os.environ["BLOCKFIT_THREADS"] = "1" if name.endswith("one thread") else str(threads)
        for work, ours, form, theirs in kernel_rows(name, S, rng, compact=S is words):
            print(f"| {work} | {1e3 * ours:.2f} | `{form}` | {1e3 * theirs:.2f} | {theirs / ours:.2f}x |")
        sys.stdout.flush()
    os.environ.pop("BLOCKFIT_THREADS", None)
    print("\n### Python: training to within 0.1% of the optimum (medians of three runs)\n")
    print("| data | blockfit.train (defaults, compact) | the peer's Python binding | ratio (peer / blockfit) |")
    print("|---|---|---|---:|")
    S = runs_matrix(rng, 20000, 20000, 8, 100)
    truth = rng.standard_normal(20000)
    y = np.sign(S.T @ truth)
    y[y == 0] = 1
    flip = rng.random(20000) < 0.1
    y[flip] = -y[flip]
    print(training_row("long blocks: 20,000 x 20,000, 8 runs of 100 values, C = 0.01", S, y, 0.01))
    sys.stdout.flush()
    print("\n### Python: LinearSVM.fit (each loss) and LogisticRegression.fit against scikit-learn's LinearSVC and "
          "LogisticRegression(solver='liblinear'), to the same objective per class (medians of three fits)\n")
    print("| data, loss | blockfit (defaults) | scikit-learn (dual=True), the same problem | "
          "ratio (scikit-learn / blockfit) |")
    print("|---|---|---|---:|")
    for row in estimator_rows(rng):
        print(row)
        sys.stdout.flush()
    print("\n### Python: one-vs-rest with LinearSVM's defaults (median of three fits)\n")
    print("Passes: the most any class took; above tol: classes whose relative duality gap ends above tol "
          "(1e-3), uncertified.\n")
    print("| data | LinearSVM.fit | passes | above tol | largest gap |")
    print("|---|---:|---:|---:|---:|")
    print(one_vs_rest_row())


if __name__ == "__main__":
    main()
