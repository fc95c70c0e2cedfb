/* Training from Python on the compute library: blockfit.train's run in
 * process (compute/training.h), and the operations blockfit.dask runs a
 * partitioned run with (compute/partitioned.h): a Partition checked once
 * where its examples live, its layout, rounds, sums and checks; the
 * Driver of the run's schedule and stop; the aggregation of a round.
 *
 * Every argument reaches the training checks as the wrappers hand it
 * over (blockfit/_calls.py: None where not given, numbers as a NumPy
 * array, anything else as text), and a fault is raised as
 * blockfit._host.Refusal with the identifier blockfit:train:<what>.
 * Compute runs with the GIL released; a run's report takes it back after
 * every pass, on the calling thread, to run the signal handlers and the
 * caller's progress. */
#include "python/binding.h"

#include "compute/training.h"
#include "mex/machine.h"
#include "python/results.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace py = pybind11;
using namespace binding;

/* One pass's record, as NumPy holds it (a field a figure). */
struct pass_row {
    int64_t pass;
    double seconds;
    int64_t active;
    bool checked;
    double primal, dual, gap;
};

namespace {

/* A value as the training checks read it, and the array that holds it. */
struct given {
    py::array held;
    numbers view;
    int64_t rows, cols;
};

/* None: not given; an array of real numbers or bools (at most two
 * dimensions, in Fortran order, this machine's byte order): a view of
 * it; anything else: not numbers. */
given numbers_of(const py::object &v)
{
    given g{py::array(), {nullptr, NUMBERS_NONE, 0}, 0, 0};
    if (v.is_none()) return g;
    if (!py::isinstance<py::array>(v)) {
        g.view.count = 1;
        return g;
    }
    g.held = v.cast<py::array>();
    const py::array &a = g.held;
    g.view.count = (int64_t)a.size();
    g.rows = a.ndim() >= 1 ? (int64_t)a.shape(0) : 1;
    g.cols = a.ndim() >= 2 ? (int64_t)a.shape(1) : 1;
    const char kind = a.dtype().kind();
    const int size = (int)a.dtype().itemsize();
    if (a.ndim() > 2 || a.dtype().byteorder() == '>' || !(a.flags() & py::array::f_style)) return g;
    static const number_type ints[4] = {NUMBERS_INT8, NUMBERS_INT16, NUMBERS_INT32, NUMBERS_INT64};
    static const number_type uints[4] = {NUMBERS_UINT8, NUMBERS_UINT16, NUMBERS_UINT32, NUMBERS_UINT64};
    const int step = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : -1;
    if (kind == 'f' && size == 8) g.view.type = NUMBERS_DOUBLE;
    else if (kind == 'f' && size == 4) g.view.type = NUMBERS_SINGLE;
    else if (kind == 'i' && step >= 0) g.view.type = ints[step];
    else if (kind == 'u' && step >= 0) g.view.type = uints[step];
    else if (kind == 'b' && size == 1) g.view.type = NUMBERS_LOGICAL;
    if (g.view.type != NUMBERS_NONE) g.view.data = a.data();
    return g;
}

/* The loss option as the checks read it: None, not given; a name, its
 * number (0 for none the trainer knows); anything else, 0. */
py::object loss_number(const py::object &loss)
{
    if (loss.is_none()) return loss;
    const int code = py::isinstance<py::str>(loss) ? training_loss_named(loss.cast<std::string>().c_str()) : 0;
    py::array_t<double> number(1);
    number.mutable_data()[0] = code;
    return std::move(number);
}

/* A training call's arguments, held while it runs. */
struct held_call {
    training_args a;
    std::vector<given> kept;
};

/* The options by name, in training_option's order. */
struct options_given {
    py::object option[TRAINING_OPTIONS];
};

held_call read_call(const py::array &data, const py::object &starts, const py::object &b, const py::object &ids,
                    const py::object &beta, const options_given &o)
{
    held_call h;
    h.a.matrix = features(data, starts, INT32_MAX);
    h.kept.push_back(numbers_of(b));
    h.kept.push_back(numbers_of(ids));
    h.kept.push_back(numbers_of(beta));
    for (int k = 0; k < TRAINING_OPTIONS; ++k) h.kept.push_back(numbers_of(o.option[k]));
    h.a.b = h.kept[0].view;
    h.a.b_rows = h.kept[0].rows;
    h.a.b_cols = h.kept[0].cols;
    h.a.ids = h.kept[1].view;
    h.a.id_rows = h.kept[1].rows;
    h.a.id_columns = h.kept[1].cols;
    h.a.beta = h.kept[2].view;
    for (int k = 0; k < TRAINING_OPTIONS; ++k) h.a.option[k] = h.kept[3 + k].view;
    return h;
}

[[noreturn]] void refuse(const fault &f, const training_args &a)
{
    throw refusal{std::string("blockfit:train:") + fault_identifier(f.kind), f, a.matrix.X.starts != nullptr};
}

/* A check of the whole call, on the machine's threads. */
training_call checked(const training_args &a)
{
    training_call c = {};
    const fault f = training_fault(a, gw_thread_count(), &c);
    if (f.kind != FAULT_NONE) refuse(f, a);
    c.opt.form = kernel_form();
    return c;
}

/* Scratch laid out by training_carve, freed when it goes; a call the
 * machine's memory cannot hold is refused first (outOfMemory). */
struct call_block {
    void *memory = nullptr;
    training_scratch s;
    call_block(const training_args &a, const training_call &c, const int64_t *sizes, bool solving)
    {
        int64_t bytes = 0;
        training_carve(a, c, sizes, solving, 0, &bytes);
        const fault room = training_memory_fault(c, bytes, gw_physical_memory());
        if (room.kind != FAULT_NONE) refuse(room, a);
        memory = std::calloc((size_t)(bytes + 64), 1);
        if (!memory) throw std::bad_alloc();
        s = training_carve(a, c, sizes, solving, ((uintptr_t)memory + 63) & ~(uintptr_t)63, &bytes);
    }
    ~call_block() { std::free(memory); }
    call_block(const call_block &) = delete;
    call_block &operator=(const call_block &) = delete;
};

py::array owned_doubles(int64_t n)
{
    void *p = result_memory((size_t)(n > 0 ? n : 1) * sizeof(double), true);
    if (!p) throw std::bad_alloc();
    return owned_array(p, py::dtype::of<double>(), (size_t)n, 1).attr("reshape")(-1);
}

/* A pass's record as Python reads one: a dict of its figures. */
py::dict record_of(const solver_record &r)
{
    py::dict record;
    record["pass"] = r.pass;
    record["seconds"] = r.seconds;
    record["active"] = r.active;
    record["checked"] = r.checked;
    record["primal"] = r.primal;
    record["dual"] = r.dual;
    record["gap"] = r.gap;
    return record;
}

/* A run's report: every pass kept, and handed to the caller's progress
 * (a dict of its figures); a progress that raises, or a signal handler
 * that does (Ctrl-C), stops the run and the exception goes on; one that
 * answers false stops it (cancelled). */
struct run_report {
    std::vector<pass_row> rows;
    py::object progress;
    PyObject *raised[3] = {};
};

bool report_pass(void *context, const solver_record &r)
{
    run_report &rep = *static_cast<run_report *>(context);
    rep.rows.push_back({r.pass, r.seconds, r.active, r.checked, r.primal, r.dual, r.gap});
    py::gil_scoped_acquire gil;
    bool go_on = true;
    if (PyErr_CheckSignals() == 0 && !rep.progress.is_none()) {
        try {
            go_on = py::bool_(rep.progress(record_of(r)));
        } catch (py::error_already_set &e) {
            e.restore();
        }
    }
    if (!PyErr_Occurred()) return go_on;
    if (!rep.raised[0]) PyErr_Fetch(&rep.raised[0], &rep.raised[1], &rep.raised[2]);
    PyErr_Clear();
    return false;
}

py::array records_of(const std::vector<pass_row> &rows)
{
    py::array_t<pass_row> out((py::ssize_t)rows.size());
    if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(pass_row));
    return out;
}

/* train(data, starts, b, ids, beta, dim, P, passes, tol, seconds,
 * shrinking, seed, verbose, alpha, partitions, loss, weights, progress):
 * (w, alpha, records, stop, partitions). */
py::tuple train(const py::array &data, const py::object &starts, const py::object &b, const py::object &ids,
                const py::object &beta, const py::object &dim, const py::object &P, const py::object &passes,
                const py::object &tol, const py::object &seconds, const py::object &shrinking, const py::object &seed,
                const py::object &verbose, const py::object &alpha, const py::object &partitions,
                const py::object &loss, const py::object &weights, const py::object &progress)
{
    options_given o;
    const py::object values[TRAINING_OPTIONS] = {dim,        P,       passes, tol,        seconds,
                                                 shrinking,  seed,    verbose, alpha,     py::none(),
                                                 partitions, loss_number(loss), weights};
    for (int k = 0; k < TRAINING_OPTIONS; ++k) o.option[k] = values[k];
    held_call h = read_call(data, starts, b, ids, beta, o);
    const training_args &a = h.a;
    training_call c = checked(a);
    std::vector<int64_t> sizes((size_t)training_sizes_room(c));
    training_sizes(a, c, sizes.data());
    call_block block(a, c, sizes.data(), true);
    py::array w = owned_doubles(c.dim), duals = owned_doubles(c.N);
    double *w_out = (double *)w.mutable_data(), *alpha_out = (double *)duals.mutable_data();
    solver_problem pr;
    const fault f = training_take(a, c, sizes.data(), block.s, &pr, alpha_out);
    if (f.kind != FAULT_NONE) refuse(f, a);
    run_report rep;
    rep.progress = progress;
    solver_result result;
    {
        py::gil_scoped_release free_gil;
        result = training_run(a, &c, pr, sizes.data(), {alpha_out, w_out, nullptr}, block.s, {report_pass, &rep});
    }
    if (rep.raised[0]) {
        PyErr_Restore(rep.raised[0], rep.raised[1], rep.raised[2]);
        throw py::error_already_set();
    }
    return py::make_tuple(w, duals, records_of(rep.rows), (int)result.stop, c.partitions);
}

/* One partition's examples, checked once: the training call of those
 * examples alone (options dim, P, seed, shrinking, loss, weights; a warm
 * start's alpha only to check it), its arrays held, taken as the solver
 * reads them. */
struct partition {
    held_call h;
    training_call c;
    std::vector<int64_t> one;
    std::unique_ptr<call_block> block;
    solver_problem pr;

    partition(const py::array &data, const py::object &starts, const py::object &b, const py::object &ids,
              const py::object &beta, const py::object &dim, const py::object &P, const py::object &seed,
              const py::object &shrinking, const py::object &alpha, const py::object &loss,
              const py::object &weights)
    {
        options_given o;
        o.option[TRAINING_LOSS] = loss_number(loss);
        o.option[TRAINING_WEIGHTS] = weights;
        o.option[TRAINING_DIM] = dim;
        o.option[TRAINING_P] = P;
        o.option[TRAINING_SEED] = seed;
        o.option[TRAINING_SHRINKING] = shrinking;
        o.option[TRAINING_ALPHA] = alpha;
        for (int k = 0; k < TRAINING_OPTIONS; ++k)
            if (!o.option[k]) o.option[k] = py::none();
        h = read_call(data, starts, b, ids, beta, o);
        c = checked(h.a);
        one.assign(1, c.N);
        block.reset(new call_block(h.a, c, one.data(), false));
        std::vector<double> start((size_t)(c.N > 0 ? c.N : 1));
        const fault f = training_take(h.a, c, one.data(), block->s, &pr, start.data());
        if (f.kind != FAULT_NONE) refuse(f, h.a);
        h.a.option[TRAINING_ALPHA] = {nullptr, NUMBERS_DOUBLE, 0};  /* checked: not kept */
    }
};

/* Scratch of one call of a partition's, freed when it goes. */
struct own_scratch {
    void *memory;
    explicit own_scratch(int64_t bytes) : memory(std::calloc((size_t)(bytes + 64), 1))
    {
        if (!memory) throw std::bad_alloc();
    }
    ~own_scratch() { std::free(memory); }
    void *at() const { return (void *)(((uintptr_t)memory + 63) & ~(uintptr_t)63); }
};

template <class T>
T *written_copy(const py::array &a, int64_t n, const char *what, py::array *out)
{
    if (!is_block_of<T>(a) || (int64_t)a.size() != n) throw py::type_error(std::string(what) + ": not the state");
    *out = py::array_t<T>((py::ssize_t)n);
    if (n) std::memcpy(out->mutable_data(), a.data(), (size_t)n * sizeof(T));
    return (T *)out->mutable_data();
}

/* The layout: (q, group_of, groups). */
py::tuple layout(const partition &p)
{
    const int64_t n = p.c.N;
    py::array_t<double> q((py::ssize_t)n);
    py::array_t<int32_t> group_of((py::ssize_t)n);
    own_scratch s(partition_layout_scratch_bytes(n));
    int64_t groups = 0;
    {
        py::gil_scoped_release free_gil;
        groups = partition_lay_out(p.pr, {q.mutable_data(), group_of.mutable_data(), 0}, s.at());
    }
    return py::make_tuple(q, group_of, groups);
}

partition_layout layout_of(const partition &p, const py::array &q, const py::array &group_of, int64_t groups)
{
    const int64_t n = p.c.N;
    if (!is_block_of<double>(q) || !is_block_of<int32_t>(group_of) || (int64_t)q.size() != n ||
        (int64_t)group_of.size() != n || groups < (n > 0 ? 1 : 0) || groups > n)
        throw py::type_error("layout: not this partition's");
    const int32_t *g = (const int32_t *)group_of.data();
    for (int64_t e = 0; e < n; ++e)
        if (g[e] < 1 || g[e] > groups) throw py::type_error("layout: group numbers from 1 to groups");
    return {(double *)q.data(), (int32_t *)g, groups};
}

/* A round's step still to take, before a round or a sum. */
void take_step(double *alpha, const py::object &step, double gamma, int64_t n)
{
    if (step.is_none()) return;
    const py::array s = step.cast<py::array>();
    if (!is_block_of<double>(s) || (int64_t)s.size() != n || !(gamma >= 0 && gamma <= 1))
        throw py::type_error("step: the last round's, with gamma from 0 to 1");
    partition_take_step(alpha, (const double *)s.data(), n, gamma);
}

/* The state's active list (count entries) and marks, checked as a round
 * or a check reads them. */
void check_state(const int32_t *active, int64_t count, const unsigned char *shrunk, int64_t n)
{
    if (count < 0 || count > n) throw py::type_error("count: from 0 to the examples");
    int64_t aside = 0;
    for (int64_t e = 0; e < n; ++e) {
        if (shrunk[e] > SHRINK_ASIDE_TURNED) throw py::type_error("shrunk: 0, 1 or 2 per example");
        aside += shrunk[e] != SHRINK_ACTIVE;
    }
    for (int64_t i = 0; i < count; ++i)
        if (active[i] < 1 || active[i] > n) throw py::type_error("active: examples of the partition, from 1");
    if (count + aside > n) throw py::type_error("active and shrunk name more examples than the partition has");
}

/* A round: (alpha, active, shrunk, count, visits, u, step, gain, spread,
 * diagonal, most, least), alpha with the pending step taken. */
py::tuple partition_round_of(const partition &p, int64_t k, int64_t round, int bring, double sigma,
                             const py::array &w, const py::array &alpha, const py::array &active,
                             const py::array &shrunk, int64_t count, const py::array &q, const py::array &group_of,
                             int64_t groups, const py::object &step, double gamma)
{
    const int64_t n = p.c.N, dim = p.c.dim;
    if (!is_block_of<double>(w) || (int64_t)w.size() != dim) throw py::type_error("w: the shared model");
    if (k < 0 || k >= MOST_PARTITIONS || round < 1 || bring < SOLVER_BRING_NONE || bring > SOLVER_BRING_ALL ||
        !(sigma >= 1 && sigma <= MOST_PARTITIONS))
        throw py::type_error("k, round, bring, sigma: a round's");
    const partition_layout lay = layout_of(p, q, group_of, groups);
    py::array a, ac, sh;
    double *duals = written_copy<double>(alpha, n, "alpha", &a);
    int32_t *act = written_copy<int32_t>(active, n, "active", &ac);
    unsigned char *marks = (unsigned char *)written_copy<uint8_t>(shrunk, n, "shrunk", &sh);
    check_state(act, count, marks, n);
    take_step(duals, step, gamma, n);
    py::array_t<double> u((py::ssize_t)dim), next((py::ssize_t)n);
    own_scratch s(partition_scratch_bytes(p.pr));
    partition_round_result r;
    {
        py::gil_scoped_release free_gil;
        const partition_state st = {duals, next.mutable_data(), act, marks, &count};
        const partition_round_options ro = {sigma, k, round, p.c.opt.seed, p.c.opt.shrinking, (solver_bring)bring,
                                            kernel_form()};
        r = partition_round(p.pr, lay, ro, st, (const double *)w.data(), u.mutable_data(), s.at());
    }
    return py::make_tuple(a, ac, sh, count, r.visits, u, next, r.gain, r.spread, r.diagonal, r.band.most,
                          r.band.least);
}

/* The exact sum of the duals' columns: (s, alpha), alpha with the
 * pending step taken. */
py::tuple partition_sum_of(const partition &p, const py::array &alpha, const py::object &step, double gamma)
{
    const int64_t n = p.c.N;
    py::array a;
    double *duals = written_copy<double>(alpha, n, "alpha", &a);
    take_step(duals, step, gamma, n);
    py::array_t<double> out((py::ssize_t)p.c.dim);
    own_scratch s(partition_scratch_bytes(p.pr));
    {
        py::gil_scoped_release free_gil;
        partition_sum(p.pr, duals, out.mutable_data(), kernel_form(), s.at());
    }
    return py::make_tuple(out, a);
}

/* The terms of the gap at w: (shrunk, losses, gain). */
py::tuple partition_check_of(const partition &p, const py::array &w, const py::array &alpha, const py::array &shrunk,
                             int64_t count, const py::array &q, const py::array &group_of, int64_t groups)
{
    const int64_t n = p.c.N;
    if (!is_block_of<double>(w) || (int64_t)w.size() != p.c.dim) throw py::type_error("w: the shared model");
    if (!is_block_of<double>(alpha) || (int64_t)alpha.size() != n) throw py::type_error("alpha: the state");
    const partition_layout lay = layout_of(p, q, group_of, groups);
    py::array sh;
    unsigned char *marks = (unsigned char *)written_copy<uint8_t>(shrunk, n, "shrunk", &sh);
    check_state(nullptr, 0, marks, n);
    own_scratch s(partition_scratch_bytes(p.pr));
    partition_terms t;
    {
        py::gil_scoped_release free_gil;
        t = partition_check(p.pr, lay, {(double *)alpha.data(), nullptr, nullptr, marks, &count},
                            (const double *)w.data(), kernel_form(), s.at());
    }
    return py::make_tuple(sh, t.losses, t.gain);
}

/* The driver of a run over N examples, its options checked as a training
 * call's (on a call of no examples). */
solver_driver driver_start(int64_t N, const py::object &passes, const py::object &tol, const py::object &seconds)
{
    static const uint32_t one = 1;
    static const double zero = 0.0;
    training_args a = {};
    a.matrix = {{nullptr, 0, &one}, 0, INT32_MAX, 0};
    a.b = a.ids = {nullptr, NUMBERS_DOUBLE, 0};
    a.beta = {&zero, NUMBERS_DOUBLE, 1};
    const given kept[3] = {numbers_of(passes), numbers_of(tol), numbers_of(seconds)};
    a.option[TRAINING_PASSES] = kept[0].view;
    a.option[TRAINING_TOL] = kept[1].view;
    a.option[TRAINING_SECONDS] = kept[2].view;
    a.option[TRAINING_PARTITIONS] = {&one, NUMBERS_UINT32, 1};
    const training_call c = checked(a);
    if (N < 0 || N > INT32_MAX) throw py::type_error("N: the examples");
    return solver_drive(N, c.opt);
}

/* After a round: whether a check follows. */
bool driver_round_done(solver_driver &d, int64_t round, int64_t visits, int64_t active, double elapsed,
                       const py::array_t<double> &most, const py::array_t<double> &least)
{
    const int64_t partitions = (int64_t)most.size();
    if ((int64_t)least.size() != partitions || round < 1 || round > d.passes || active < 0 || active > d.N)
        throw py::type_error("a round's figures");
    std::vector<descent_band> bands((size_t)(partitions > 0 ? partitions : 1));
    for (int64_t k = 0; k < partitions; ++k) bands[(size_t)k] = {most.data()[k], least.data()[k]};
    const descent_band band = partition_band(bands.data(), partitions);
    return solver_round_done(&d, round, visits, active, band.most - band.least, elapsed);
}

/* After a check: the gap from the partitions' terms told to the driver;
 * (bring, stops). */
py::tuple driver_judge(solver_driver &d, const py::array_t<double> &losses, const py::array_t<double> &gain,
                       const py::array_t<double> &w, double beta)
{
    if (gain.size() != losses.size()) throw py::type_error("losses and gain: one each per partition");
    const solver_gap_terms t =
        partition_gap(losses.data(), gain.data(), (int64_t)losses.size(), w.data(), (int64_t)w.size(), beta);
    const solver_bring bring = solver_checked(&d, t.primal, t.dual);
    return py::make_tuple((int)bring, solver_stops(d));
}

/* The round's summed step: (v, gamma, sigma), v a new array. */
py::tuple aggregate(const py::array_t<double> &changes, const py::array_t<double> &gain,
                    const py::array_t<double> &spread, const py::array_t<double> &diagonal, double sigma,
                    const py::array_t<double> &w, const py::array_t<double> &v)
{
    const int64_t partitions = (int64_t)gain.size(), dim = (int64_t)v.size();
    if ((int64_t)spread.size() != partitions || (int64_t)diagonal.size() != partitions || (int64_t)w.size() != dim ||
        (int64_t)changes.size() != dim * partitions || !(sigma >= 1 && sigma <= (double)(partitions > 1 ? partitions : 1)))
        throw py::type_error("a round's changes, gains and spreads, and sigma from 1 to the partitions");
    py::array_t<double> out((py::ssize_t)dim);
    if (dim) std::memcpy(out.mutable_data(), v.data(), (size_t)dim * sizeof(double));
    std::vector<double> sum((size_t)(dim > 0 ? dim : 1));
    const partition_step step = partition_aggregate(changes.data(), gain.data(), spread.data(), diagonal.data(),
                                                    partitions, sigma, w.data(), sum.data(), out.mutable_data(), dim);
    return py::make_tuple(out, step.gamma, step.sigma);
}

/* Whether a run of this loss may take this many partitions (Dask's
 * runs: training's own calls check it with the rest). */
void check_partitions(const std::string &loss, int64_t partitions)
{
    const fault f = training_partitions_fault((solver_loss)training_loss_named(loss.c_str()), partitions);
    if (f.kind != FAULT_NONE) throw refusal{std::string("blockfit:train:") + fault_identifier(f.kind), f, false};
}

} // namespace

void bind_training(py::module_ &m)
{
    PYBIND11_NUMPY_DTYPE(pass_row, pass, seconds, active, checked, primal, dual, gap);
    m.def("train", &train, py::arg("data"), py::arg("starts"), py::arg("b"), py::arg("ids"), py::arg("beta"),
          py::kw_only(), py::arg("dim"), py::arg("P"), py::arg("passes"), py::arg("tol"), py::arg("seconds"),
          py::arg("shrinking"), py::arg("seed"), py::arg("verbose"), py::arg("alpha"), py::arg("partitions"),
          py::arg("loss"), py::arg("weights"), py::arg("progress"));
    py::class_<partition>(m, "Partition")
        .def(py::init<const py::array &, const py::object &, const py::object &, const py::object &,
                      const py::object &, const py::object &, const py::object &, const py::object &,
                      const py::object &, const py::object &, const py::object &, const py::object &>(),
             py::arg("data"), py::arg("starts"), py::arg("b"), py::arg("ids"), py::arg("beta"), py::kw_only(),
             py::arg("dim"), py::arg("P"), py::arg("seed"), py::arg("shrinking"), py::arg("alpha"), py::arg("loss"),
             py::arg("weights"))
        .def_property_readonly("n", [](const partition &p) { return p.c.N; })
        .def("layout", &layout)
        .def("round", &partition_round_of, py::arg("k"), py::arg("round"), py::arg("bring"), py::arg("sigma"),
             py::arg("w"), py::arg("alpha"), py::arg("active"), py::arg("shrunk"), py::arg("count"), py::arg("q"),
             py::arg("group_of"), py::arg("groups"), py::arg("step"), py::arg("gamma"))
        .def("sum", &partition_sum_of, py::arg("alpha"), py::arg("step"), py::arg("gamma"))
        .def("check", &partition_check_of, py::arg("w"), py::arg("alpha"), py::arg("shrunk"), py::arg("count"),
             py::arg("q"), py::arg("group_of"), py::arg("groups"));
    py::class_<solver_driver>(m, "Driver")
        .def(py::init(&driver_start), py::arg("N"), py::kw_only(), py::arg("passes"), py::arg("tol"),
             py::arg("seconds"))
        .def_readonly("passes", &solver_driver::passes)
        .def_property_readonly("record", [](const solver_driver &d) { return record_of(d.record); })
        .def_property_readonly("stop", [](const solver_driver &d) { return (int)d.result.stop; })
        .def_property_readonly("bring_after_check",
                               [](const solver_driver &d) { return (int)solver_bring_after_check(d); })
        .def("round_done", &driver_round_done, py::arg("round"), py::arg("visits"), py::arg("active"),
             py::arg("elapsed"), py::arg("most"), py::arg("least"))
        .def("judge", &driver_judge, py::arg("losses"), py::arg("gain"), py::arg("w"), py::arg("beta"));
    m.def("check_partitions", &check_partitions, py::arg("loss"), py::arg("partitions"));
    m.def("aggregate", &aggregate, py::arg("changes"), py::arg("gain"), py::arg("spread"), py::arg("diagonal"),
          py::arg("sigma"), py::arg("w"), py::arg("v"));
}
