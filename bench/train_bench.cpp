/* Time to a model as good as the best: blockfit's solver against the peer
 * dual coordinate-descent SVM library (its C API, the same L1-loss SVM
 * dual without bias), on
 *   - bag-of-words text built from this machine's manual pages (section 1
 *     against the others; words of three letters or more, in at least two
 *     pages, weighted 1 + log(count), each page scaled to length 1 and
 *     kept to its 300 heaviest words), C = 1;
 *   - long blocks: 20,000 examples of 8 runs of 100 values at random
 *     places among 20,000 features, labels from a random model with a
 *     tenth flipped, C = 0.01.
 * The optimum F* comes from a long run of the solver (gap below 1e-7 of
 * the primal). blockfit: the solver on the compact form (and on the
 * padded one, for comparison) with its defaults (shrinking, stop at
 * a gap of 1e-3, so within 0.1%); its primal is checked to be within
 * 0.1% of F*. The peer: its own stopping tolerance tightened from 0.1 by
 * factors of 10 until three runs in a row give models whose primal
 * (computed here, exactly) is within 0.1% of F*; the median of their
 * times. Both take their data already
 * in memory (file reading and packing not timed); blockfit's gap checks
 * use every core, the peer one. Prints a Markdown table and writes it to
 * BLOCKFIT_TABLES when set. */
#include "compute/solver.h"

#include <linear.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

/* Examples as sorted (index from 1, value) lists with labels. */
struct dataset {
    std::string name;
    double C;
    int64_t dim = 0;
    std::vector<std::vector<std::pair<int32_t, float>>> examples;
    std::vector<double> labels;
};

std::string read_gz(const std::string &path)
{
    std::string text;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    gzclose(f);
    return text;
}

std::vector<std::string> pages(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) out.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

dataset manual_pages()
{
    dataset ds;
    ds.name = "manual pages: section 1 against the others";
    ds.C = 1.0;
    std::vector<std::pair<std::string, double>> files;
    for (const char *section : {"1", "2", "3", "4", "5", "7", "8"})
        for (const std::string &p : pages(std::string("/usr/share/man/man") + section))
            files.push_back({p, section[0] == '1' ? 1.0 : -1.0});
    std::vector<std::unordered_map<std::string, int>> counts;
    std::unordered_map<std::string, int> pages_with;
    for (const auto &f : files) {
        const std::string text = read_gz(f.first);
        std::unordered_map<std::string, int> c;
        std::string word;
        for (size_t i = 0; i <= text.size(); ++i) {
            const char ch = i < text.size() ? text[i] : ' ';
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
                word += (char)(ch | 0x20);
            } else {
                if (word.size() >= 3) ++c[word];
                word.clear();
            }
        }
        if (c.empty()) continue;
        for (const auto &kv : c) ++pages_with[kv.first];
        counts.push_back(std::move(c));
        ds.labels.push_back(f.second);
    }
    std::unordered_map<std::string, int32_t> index;
    std::vector<std::string> words;
    for (const auto &kv : pages_with)
        if (kv.second >= 2) words.push_back(kv.first);
    std::sort(words.begin(), words.end());
    for (size_t k = 0; k < words.size(); ++k) index[words[k]] = (int32_t)(k + 1);
    ds.dim = (int64_t)words.size();
    for (const auto &c : counts) {
        std::vector<std::pair<int32_t, float>> x;
        for (const auto &kv : c) {
            auto it = index.find(kv.first);
            if (it != index.end()) x.push_back({it->second, (float)(1.0 + std::log((double)kv.second))});
        }
        std::sort(x.begin(), x.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (x.size() > 300) x.resize(300);
        double norm = 0.0;
        for (const auto &v : x) norm += (double)v.second * v.second;
        for (auto &v : x) v.second = (float)(v.second / std::sqrt(norm));
        std::sort(x.begin(), x.end());
        ds.examples.push_back(std::move(x));
    }
    return ds;
}

dataset long_blocks()
{
    dataset ds;
    ds.name = "long blocks: 8 runs of 100 values";
    ds.C = 0.01;
    ds.dim = 20000;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::vector<double> truth(ds.dim);
    for (double &t : truth) t = normal(rng);
    for (int e = 0; e < 20000; ++e) {
        std::vector<int32_t> starts;
        while (starts.size() < 8) {
            const int32_t s = (int32_t)(rng() % (ds.dim / 100)) * 100 + 1;
            if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
        }
        std::sort(starts.begin(), starts.end());
        std::vector<std::pair<int32_t, float>> x;
        double score = 0.0;
        for (int32_t s : starts)
            for (int t = 0; t < 100; ++t) {
                const float v = (float)normal(rng);
                x.push_back({s + t, v});
                score += v * truth[s + t - 1];
            }
        ds.labels.push_back((score > 0) != (rng() % 10 == 0) ? 1.0 : -1.0);
        ds.examples.push_back(std::move(x));
    }
    return ds;
}

/* The padded block-sparse matrix of the labelled examples (x_e = y_e * features). */
/* The examples' columns both ways: padded (M x N) and compact (back to
 * back, with where each starts). */
struct cache {
    int64_t M = 3, N = 0;
    std::vector<float> X;
    std::vector<float> data;
    std::vector<uint32_t> starts;
    int64_t values = 0;
};

cache pack(const dataset &ds)
{
    cache c;
    c.N = (int64_t)ds.examples.size();
    std::vector<std::vector<float>> cols;
    for (size_t e = 0; e < ds.examples.size(); ++e) {
        std::vector<float> col = {0.0f};
        const auto &x = ds.examples[e];
        for (size_t k = 0; k < x.size();) {
            size_t end = k + 1;
            while (end < x.size() && x[end].first == x[end - 1].first + 1) ++end;
            col.push_back((float)x[k].first);
            col.push_back((float)x[end - 1].first);
            for (size_t t = k; t < end; ++t) col.push_back((float)(ds.labels[e] * x[t].second));
            col[0] += 1.0f;
            k = end;
        }
        c.values += (int64_t)x.size();
        c.M = std::max<int64_t>(c.M, (int64_t)col.size());
        cols.push_back(std::move(col));
    }
    c.X.assign((size_t)(c.M * c.N), 0.0f);
    for (int64_t e = 0; e < c.N; ++e) std::copy(cols[e].begin(), cols[e].end(), c.X.begin() + e * c.M);
    c.starts.push_back(1);
    for (const auto &col : cols) {
        c.data.insert(c.data.end(), col.begin(), col.end());
        c.starts.push_back((uint32_t)(c.data.size() + 1));
    }
    return c;
}

/* F(w) = 1/2 |w|^2 + C sum_e max(0, 1 - y_e w.x_e), exactly as the solver forms it. */
double primal(const dataset &ds, const std::vector<double> &w)
{
    double norm = 0.0, hinges = 0.0;
    for (double v : w) norm += v * v;
    for (size_t e = 0; e < ds.examples.size(); ++e) {
        double s = 0.0;
        for (const auto &v : ds.examples[e]) s += (double)(float)(ds.labels[e] * v.second) * w[v.first - 1];
        hinges += 1.0 - s > 0 ? 1.0 - s : 0.0;
    }
    return 0.5 * norm + ds.C * hinges;
}

struct solved {
    double seconds, primal, gap;
    int64_t passes;
};

solved run_solver(const dataset &ds, const cache &c, double tol, int64_t passes, bool compact)
{
    const std::vector<float> b(c.N, 1.0f);
    std::vector<int32_t> ids(c.N);
    for (int64_t e = 0; e < c.N; ++e) ids[e] = (int32_t)e;
    const block_matrix X = compact ? block_matrix{c.data.data(), 0, c.starts.data()}
                                   : block_matrix{c.X.data(), c.M, nullptr};
    const solver_problem pr = {X, c.N, ids.data(), 1, b.data(), ds.C, nullptr, 0, ds.dim, nullptr, LOSS_HINGE};
    const int threads = (int)std::max(1u, std::thread::hardware_concurrency());
    const solver_options opt = {passes, tol, 0, 0.0, true, threads, block_best_form()};
    std::vector<double> alpha(c.N, 0.0), w(ds.dim);
    std::vector<unsigned char> scratch((size_t)solver_scratch_bytes(pr) + 64);
    void *aligned = (void *)(((uintptr_t)scratch.data() + 63) & ~(uintptr_t)63);
    const auto t0 = std::chrono::steady_clock::now();
    /* BLOCKFIT_VERBOSE: the solver's records on standard error */
    auto show = [](void *, const solver_record &r) {
        std::fprintf(stderr, "%6lld %8lld %9.4f %s %.10g %.10g %.3g\n", (long long)r.pass, (long long)r.active,
                     r.seconds, r.checked ? "checked" : "       ", r.primal, r.dual, r.gap / r.primal);
        return true;
    };
    const solver_report report = {std::getenv("BLOCKFIT_VERBOSE") ? +show : nullptr, nullptr};
    const solver_result r = solve(pr, opt, {alpha.data(), w.data(), nullptr}, aligned, report);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {seconds, r.primal, r.gap, r.passes};
}

void quiet(const char *) {}

/* The peer at tolerance eps: its time and its model's primal. */
solved run_peer(const dataset &ds, double eps)
{
    std::vector<std::vector<feature_node>> nodes(ds.examples.size());
    std::vector<feature_node *> rows(ds.examples.size());
    for (size_t e = 0; e < ds.examples.size(); ++e) {
        for (const auto &v : ds.examples[e]) nodes[e].push_back({v.first, (double)v.second});
        nodes[e].push_back({-1, 0.0});
        rows[e] = nodes[e].data();
    }
    std::vector<double> y = ds.labels;
    problem prob;
    prob.l = (int)ds.examples.size();
    prob.n = (int)ds.dim;
    prob.y = y.data();
    prob.x = rows.data();
    prob.bias = -1;
    parameter param;
    std::memset(&param, 0, sizeof param);
    param.solver_type = L2R_L1LOSS_SVC_DUAL;
    param.eps = eps;
    param.C = ds.C;
    set_print_string_function(quiet);
    const auto t0 = std::chrono::steady_clock::now();
    model *m = train(&prob, &param);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> w(m->w, m->w + ds.dim);
    if (m->label[0] != 1)
        for (double &v : w) v = -v;
    free_and_destroy_model(&m);
    return {seconds, primal(ds, w), 0.0, 0};
}

} // namespace

int main()
{
    std::vector<std::string> rows, sizes;
    for (int which = 0; which < 2; ++which) {
        const dataset ds = which == 0 ? manual_pages() : long_blocks();
        if (ds.examples.empty()) continue;
        const cache c = pack(ds);
        const solved best = run_solver(ds, c, 1e-7, 100000, true);
        const double target = best.primal * (1.0 + 1e-3);
        /* the median of three runs of each, the two forms taking turns */
        std::vector<solved> ours, padded;
        for (int k = 0; k < 3; ++k) {
            ours.push_back(run_solver(ds, c, 1e-3, 100000, true));
            padded.push_back(run_solver(ds, c, 1e-3, 100000, false));
        }
        auto by_time = [](const solved &a, const solved &b) { return a.seconds < b.seconds; };
        std::sort(ours.begin(), ours.end(), by_time);
        std::sort(padded.begin(), padded.end(), by_time);
        /* the peer's visit order differs from run to run: its tolerance
         * is the loosest at which three runs in a row all reach the target */
        double eps = 0.1;
        std::vector<solved> peers;
        for (;; eps /= 10) {
            peers = {run_peer(ds, eps), run_peer(ds, eps), run_peer(ds, eps)};
            bool all = true;
            for (const solved &p : peers) all = all && p.primal <= target;
            if (all || eps < 1e-9) break;
        }
        std::sort(peers.begin(), peers.end(), by_time);
        const solved &o = ours[1], &q = padded[1], &p = peers[1];
        char row[512];
        std::snprintf(row, sizeof row,
                      "| %s | %lld x %lld, %lld values, C = %g | %.3f s, %lld passes, %.4f%% above | %.3f s | "
                      "%.3f s (eps %g), %.4f%% above | %.2fx | %.2fx |",
                      ds.name.c_str(), (long long)c.N, (long long)ds.dim, (long long)c.values, ds.C, o.seconds,
                      (long long)o.passes, 100.0 * (o.primal / best.primal - 1.0), q.seconds, p.seconds, eps,
                      100.0 * (p.primal / best.primal - 1.0), o.seconds / p.seconds, q.seconds / p.seconds);
        rows.push_back(row);
        /* a sparse double matrix: 8-byte values and row indices, N + 1
         * eight-byte column starts */
        const double sparse = 16.0 * (double)c.values + 8.0 * (double)(c.N + 1);
        const double compact = 4.0 * (double)(c.data.size() + c.starts.size());
        const double pad = 4.0 * (double)c.X.size();
        std::snprintf(row, sizeof row, "| %s | %.1f MB | %.1f MB | %.1f MB | %.2fx | %.2fx |", ds.name.c_str(),
                      sparse / 1e6, pad / 1e6, compact / 1e6, compact / sparse, pad / sparse);
        sizes.push_back(row);
        std::fprintf(stderr, "%s: optimum %.10g (gap %.2g), padded cache %lld x %lld\n", ds.name.c_str(), best.primal,
                     best.gap / best.primal, (long long)c.M, (long long)c.N);
    }
    std::string table = "\n### Training: time to within 0.1% of the optimum (medians of three runs)\n\n"
                        "| data | size | blockfit (one partition), compact | padded | the peer library | compact / peer | "
                        "padded / peer |\n"
                        "|---|---|---|---|---|---:|---:|\n";
    for (const std::string &r : rows) table += r + "\n";
    table += "\n### The same examples stored three ways\n\n"
             "| data | sparse double (Octave) | padded single | compact | compact / sparse | padded / sparse |\n"
             "|---|---:|---:|---:|---:|---:|\n";
    for (const std::string &r : sizes) table += r + "\n";
    std::fputs(table.c_str(), stdout);
    if (const char *file = std::getenv("BLOCKFIT_TABLES"))
        if (FILE *f = std::fopen(file, "w")) {
            std::fputs(table.c_str(), f);
            std::fclose(f);
        }
    return 0;
}
