"""Training in partitions: time to within 0.1% of the optimum with one and
two partitions on this machine's threads and on Dask with two local
worker processes, beside the peer's Python binding; the bytes a Dask round
sends; time to 0.1% with 16 and 64 partitions on every core and on two,
against one partition on one; and, in one process on one thread, the
rounds to 0.1% as the partitions grow from 1 to 64. On this machine's
manual pages (a bag of words, section 1 against the rest) and on long
blocks. Prints Markdown
tables; times are medians of three runs."""
import os
import pickle
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp

import blockfit as bf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import manual_pages, peer_time, runs_matrix  # noqa: E402


def text_problem():
    """Features x examples (tf-idf of the manual pages, float32 values) and
    labels: section 1 against the rest."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    texts, labels = manual_pages()
    vectorizer = TfidfVectorizer(token_pattern=r"[A-Za-z_][A-Za-z_0-9]+", sublinear_tf=True, min_df=2)
    X = vectorizer.fit_transform(texts).astype(np.float32).astype(np.float64)
    return sp.csc_matrix(X.T), np.where(labels == "1", 1.0, -1.0)


def long_problem():
    rng = np.random.default_rng(1)
    S = runs_matrix(rng, 20000, 20000, 8, 100)
    y = np.sign(S.T @ rng.standard_normal(20000))
    y[y == 0] = 1
    flip = rng.random(20000) < 0.1
    y[flip] = -y[flip]
    return S, y


PROBLEMS = {"manual pages": (text_problem, 1.0), "long blocks": (long_problem, 0.01)}


def part_of(name, k, K):
    """Runs on a Dask worker: partition k of K (equal ranges, as
    partitions=K splits) of a problem, labels folded in."""
    make, _ = PROBLEMS[name]
    S, y = make()
    N = S.shape[1]
    lo, hi = N * k // K, N * (k + 1) // K
    signed = sp.csc_matrix(S[:, lo:hi] @ sp.diags(y[lo:hi]))
    return signed, np.ones(hi - lo), np.arange(lo, hi)


def median_run(call, runs=3):
    results = []
    for _ in range(runs):
        t0 = time.perf_counter()
        out = call()
        results.append((time.perf_counter() - t0, out))
    results.sort(key=lambda r: r[0])
    return results[len(results) // 2]


def above(info, best):
    return 100 * (info["primal"] / best - 1)


class Echo:
    """A Dask actor that does nothing but send back a vector as long as w."""

    def echo(self, w):
        return np.zeros_like(w)


def dask_floor(client, D, rounds=20):
    """Seconds of Dask's own round trip on this machine as blockfit.dask
    makes it: a call to each of two actors (one a worker), each sent w (D
    doubles) and sending back as much, waited for in turn; the median of
    `rounds`. A Dask round makes one such trip, two with a check (the
    exact sums; the terms, with the next round)."""
    workers = sorted(client.scheduler_info()["workers"])
    made = [client.submit(Echo, actor=True, workers=[workers[k % len(workers)]], pure=False) for k in range(2)]
    actors = [m.result() for m in made]
    times = []
    for _ in range(rounds):
        w = np.random.default_rng(len(times)).standard_normal(D)
        t0 = time.perf_counter()
        futures = [a.echo(w) for a in actors]
        for f in futures:
            f.result()
        times.append(time.perf_counter() - t0)
    del actors, made
    return statistics.median(times)


def time_rows(name, client):
    make, C = PROBLEMS[name]
    S, y = make()
    D, N = S.shape
    X = bf.pack(sp.csc_matrix(S @ sp.diags(y)), compact=True)
    b, ids = np.ones(N), np.arange(N)
    best = bf.train(X, b, ids, C, tol=1e-7, passes=100000)[1]["primal"]
    rows = []
    times = {}
    for K in (1, 2):
        t, (_, info) = median_run(lambda: bf.train(X, b, ids, C, partitions=K))
        times[K] = t
        rows.append(f"| {name} | {K} on threads | {t:.3f} s | {info['passes']} | {above(info, best):.4f}% | "
                    f"{t / times[1]:.2f}x |")
    if client is not None:
        import blockfit.dask as bd
        data = bd.load(client, lambda k: part_of(name, k, 2), range(2))
        t, (w, info) = median_run(lambda: bd.train(data, C, dim=D))
        same = np.array_equal(w, bf.train(X, b, ids, C, partitions=2)[0])
        rows.append(f"| {name} | 2 on Dask, two local workers | {t:.3f} s | {info['passes']} | "
                    f"{above(info, best):.4f}% | {t / times[1]:.2f}x ({t / times[2]:.2f}x the 2 on threads; "
                    f"{'same bits' if same else 'DIFFERENT BITS'}) |")
        floor = dask_floor(client, D)
        trips = info["passes"] + len(info["checks"])
        rows.append(f"| {name} | floor: Dask's own round trips, {trips} of them ({1e3 * floor:.1f} ms each, "
                    f"nothing computed) | {trips * floor:.3f} s | | | {trips * floor / times[2]:.2f}x the 2 on "
                    f"threads |")
        w_bytes = len(pickle.dumps(np.zeros(D)))
        rows_bytes = (name, D, w_bytes)
    else:
        rows.append(f"| {name} | 2 on Dask | (Dask's distributed scheduler is not installed) | | | |")
        rows_bytes = None
    peer = peer_time(S, y, C, best)
    if peer is not None:
        t_peer, f_peer, eps = peer
        rows.append(f"| {name} | the peer's Python binding (eps {eps:g}) | {t_peer:.3f} s | | "
                    f"{100 * (f_peer / best - 1):.4f}% | {t_peer / times[1]:.2f}x |")
    return rows, rows_bytes


def scaling_rows(name):
    """Rounds and seconds to 0.1% on one thread, K = 1, 2, 4, ..., 64."""
    make, C = PROBLEMS[name]
    S, y = make()
    N = S.shape[1]
    X = bf.pack(sp.csc_matrix(S @ sp.diags(y)), compact=True)
    b, ids = np.ones(N), np.arange(N)
    rows, first = [], None
    for K in (1, 2, 4, 8, 16, 32, 64):
        t0 = time.perf_counter()
        _, info = bf.train(X, b, ids, C, partitions=K, passes=100000)
        t = time.perf_counter() - t0
        first = first or (info["passes"], t)
        rows.append(f"| {name} | {K} | {info['passes']} | {info['passes'] / first[0]:.2f}x | {t:.3f} s | "
                    f"{t / first[1]:.2f}x |")
    return rows


def cores_rows(name):
    """Time to 0.1% against one partition on one thread: the default (the
    partitions the data choose) on every thread and on two cores (the
    process held to two, BLOCKFIT_THREADS=2), one partition on every
    thread, and 16 and 64 partitions on every thread and on two."""
    make, C = PROBLEMS[name]
    S, y = make()
    N = S.shape[1]
    X = bf.pack(sp.csc_matrix(S @ sp.diags(y)), compact=True)
    b, ids = np.ones(N), np.arange(N)
    everything = os.sched_getaffinity(0)
    two = set(sorted(everything)[:2])
    runs = [("1 partition, one thread", 1, "1", everything), ("the default, every thread", None, None, everything),
            ("the default, two cores", None, "2", two), ("1 partition, every thread", 1, None, everything)]
    for K in (16, 64):
        runs += [(f"{K} partitions, every thread", K, None, everything),
                 (f"{K} partitions, two cores", K, "2", two)]
    rows, base = [], None
    for label, K, threads, cpus in runs:
        if threads is None:
            os.environ.pop("BLOCKFIT_THREADS", None)
        else:
            os.environ["BLOCKFIT_THREADS"] = threads
        os.sched_setaffinity(0, cpus)
        try:
            t, (_, info) = median_run(lambda: bf.train(X, b, ids, C, partitions=K, passes=100000))
        finally:
            os.sched_setaffinity(0, everything)
            os.environ.pop("BLOCKFIT_THREADS", None)
        base = base or t
        if K is None:
            label = label.replace("the default", f"the default ({info['partitions']} chosen)")
        rows.append(f"| {name} | {label} | {info['passes']} | {t:.3f} s | {t / base:.2f}x |")
    return rows


SCALE_PARTS, SCALE_EACH = 4, 50000


def scale_part(k):
    """Runs on a Dask worker: partition k of the long blocks ten times over
    (200,000 examples in SCALE_PARTS partitions), labels folded in; each
    partition drawn from its own seed, the labels from one model."""
    S = runs_matrix(np.random.default_rng(100 + k), 20000, SCALE_EACH, 8, 100)
    u = np.random.default_rng(99).standard_normal(20000)
    noise = np.random.default_rng(200 + k).random(SCALE_EACH) < 0.1
    y = np.sign(S.T @ u)
    y[y == 0] = 1
    y[noise] = -y[noise]
    first = k * SCALE_EACH
    return sp.csc_matrix(S @ sp.diags(y)), np.ones(SCALE_EACH), np.arange(first, first + SCALE_EACH)


def scheduler_rss(client):
    import psutil
    return client.run_on_scheduler(lambda: psutil.Process().memory_info().rss)


def dask_scale_rows():
    """Dask where one machine is outgrown, on this one: 4 worker processes of
    one thread each against the same partitions in one process; and the
    scheduler's memory over 1,000 rounds."""
    from dask.distributed import Client, LocalCluster
    import blockfit.dask as bd
    cluster = LocalCluster(n_workers=SCALE_PARTS, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    here = os.path.dirname(os.path.abspath(__file__))
    client.run(lambda: sys.path.insert(0, here))
    rows = []
    try:
        data = bd.load(client, scale_part, range(SCALE_PARTS))
        pieces = [scale_part(k) for k in range(SCALE_PARTS)]
        X = bf.pack(sp.hstack([p[0] for p in pieces], format="csc"), compact=True)
        b, ids = np.concatenate([p[1] for p in pieces]), np.concatenate([p[2] for p in pieces])
        sizes = [SCALE_EACH] * SCALE_PARTS
        t_here, (w_here, info) = median_run(lambda: bf.train(X, b, ids, 0.01, partitions=sizes, dim=20000), runs=1)
        t_dask, (w_dask, _) = median_run(lambda: bd.train(data, 0.01, dim=20000), runs=1)
        same = "same bits" if np.array_equal(w_here, w_dask) else "DIFFERENT BITS"
        rows.append(f"| long blocks x 10: {SCALE_PARTS * SCALE_EACH:,} examples, {SCALE_PARTS} partitions, to 0.1% | "
                    f"{info['passes']} | {t_here:.2f} s | {t_dask:.2f} s | {t_dask / t_here:.2f}x ({same}) |")
        del X, pieces
        small = bd.load(client, lambda k: part_of("long blocks", k, SCALE_PARTS), range(SCALE_PARTS))
        bd.train(small, 0.01, passes=5, tol=1e-12, shrinking=False)
        before = scheduler_rss(client)
        t0 = time.perf_counter()
        _, info = bd.train(small, 0.01, passes=1000, tol=1e-12, shrinking=False)
        t = time.perf_counter() - t0
        grown = (scheduler_rss(client) - before) / 1e6
        rows.append(f"| long blocks: 20,000 examples, {SCALE_PARTS} partitions, {info['passes']} rounds (no "
                    f"shrinking, tol 1e-12) | {info['passes']} | | {t:.2f} s ({1e3 * t / info['passes']:.1f} ms a "
                    f"round) | the scheduler's memory grew {grown:+.0f} MB |")
    finally:
        client.close()
        cluster.close()
    return rows


def table(title, note, columns, rows_of):
    """A Markdown table of every problem's rows_of(name), the first column
    (the data) left, the others right."""
    print(f"\n### {title}\n")
    print(note + "\n")
    print("| " + " | ".join(columns) + " |")
    print("|---|" + "---:|" * (len(columns) - 1))
    for name in PROBLEMS:
        for row in rows_of(name):
            print(row)
        sys.stdout.flush()


def main():
    client = None
    try:
        from dask.distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
        here = os.path.dirname(os.path.abspath(__file__))
        client.run(lambda: sys.path.insert(0, here))  # the workers load the data with this folder's code
    except ImportError:
        pass
    print("\n### Python: training in partitions, to within 0.1% of the optimum (medians of three runs)\n")
    print("Each row's model is certified within 0.1% by the duality gap (tol 1e-3, the default); ratio = "
          "its time / one partition's (lower is better).\n")
    print("| data | partitions | time | rounds | above the optimum | ratio |")
    print("|---|---|---:|---:|---:|---|")
    sends = []
    for name in PROBLEMS:
        rows, bytes_row = time_rows(name, client)
        for row in rows:
            print(row)
        sys.stdout.flush()
        if bytes_row:
            sends.append(bytes_row)
    if sends:
        print("\n### Dask: bytes a round sends (2 partitions)\n")
        print("Out: w to each partition's keeper; back: each partition's change of v and two numbers, and at a "
              "check its exact sum and four numbers. The data never move.\n")
        print("| data | features | w or a change of v, pickled | a round, out + back | a round with a check |")
        print("|---|---:|---:|---:|---:|")
        for name, D, w_bytes in sends:
            print(f"| {name} | {D:,} | {w_bytes:,} B | {4 * w_bytes:,} B | {8 * w_bytes:,} B |")
    if client is not None:
        client.close()
        cluster.close()
        print(f"\n### Dask past one process: {SCALE_PARTS} local worker processes of one thread each\n")
        print("Against the same partitions trained in one process on every thread (a partition's round runs on "
              "one thread either way); the scheduler's memory from its process's resident set before and after "
              "a run of 1,000 rounds.\n")
        print("| run | rounds | in one process | on Dask | ratio |")
        print("|---|---:|---:|---:|---|")
        for row in dask_scale_rows():
            print(row)
        sys.stdout.flush()
    table(f"Cores: time to 0.1% against one partition on one thread (medians of three runs; "
          f"{len(os.sched_getaffinity(0))} cores)",
          "The same partitions give the same model on any number of threads; two cores: the process held to "
          "the first two, BLOCKFIT_THREADS=2.",
          ["data", "run", "rounds", "time", "ratio"], cores_rows)
    os.environ["BLOCKFIT_THREADS"] = "1"
    table("One thread: rounds to 0.1% as the partitions grow (one run each)",
          "The plan past this machine: each round costs about one pass over the data split among the "
          "partitions, plus sending w and the changes of v; ratio = against one partition.",
          ["data", "partitions", "rounds", "ratio", "seconds, one thread", "ratio"], scaling_rows)


if __name__ == "__main__":
    main()
