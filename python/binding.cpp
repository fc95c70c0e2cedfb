/* The calls the Python module runs on the compute library directly, over
 * NumPy arrays: score and featsum over a selection (compute/selection.h),
 * quadenv's transform (compute/transform.h), packing and unpacking
 * (compute/packing.h) and dualfit's pass (compute/pass_call.h).
 * The package's wrappers (blockfit/_calls.py) convert what the caller
 * passes to the arrays these take, and word a refusal: a fault is raised
 * as blockfit._host.Refusal(identifier, figures), the figures those of
 * blockfit_host_fault (kind, entry, column, value, bound, size, whether X
 * is compact, 0). Compute runs with the GIL released; between chunks the
 * calling thread takes it back to run the signal handlers, and Ctrl-C's
 * KeyboardInterrupt ends the call with nothing made. */
#include "python/binding.h"

#include "compute/packing.h"
#include "compute/pass_call.h"
#include "compute/parts.h"
#include "compute/selection.h"
#include "compute/transform.h"
#include "mex/machine.h"
#include "python/results.h"

#include <string>

namespace py = pybind11;

namespace binding {

PyObject *refusal_type = nullptr;

block_form kernel_form()
{
    static const block_form form = block_best_form();
    return form;
}

bool go_on(void *context)
{
    signals_seen *seen = static_cast<signals_seen *>(context);
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return true;
    if (!seen->raised[0]) PyErr_Fetch(&seen->raised[0], &seen->raised[1], &seen->raised[2]);
    PyErr_Clear();
    return false;
}

void end_call(const char *call, const fault &f, const column_set &m, signals_seen &seen)
{
    if (seen.raised[0]) {
        PyErr_Restore(seen.raised[0], seen.raised[1], seen.raised[2]);
        throw py::error_already_set();
    }
    if (f.kind != FAULT_NONE) throw refusal{std::string("blockfit:") + call + ":" + fault_identifier(f.kind), f,
                                            m.X.starts != nullptr};
}

column_set features(const py::array &data, const py::object &starts, int64_t dim)
{
    const float *x = block_of<float>(data, "data");
    if (starts.is_none()) {
        if (data.ndim() > 2 || !(data.flags() & py::array::f_style))
            throw py::type_error("data: a padded matrix has at most two dimensions, in Fortran order");
        const int64_t rows = data.ndim() >= 1 ? (int64_t)data.shape(0) : 1;
        const int64_t cols = data.ndim() == 2 ? (int64_t)data.shape(1) : 1;
        return {{x, rows, nullptr}, cols, dim, (int64_t)data.size()};
    }
    const py::array s = starts.cast<py::array>();
    if (s.ndim() != 1 || s.size() < 1) throw py::type_error("starts: one more than the columns");
    return {{x, 0, block_of<uint32_t>(s, "starts")}, (int64_t)s.size() - 1, dim, (int64_t)data.size()};
}

} // namespace binding

using namespace binding;

namespace {

/* score(w, data, starts, s): the dot product of w with each column s
 * names (s: 1-based doubles). */
py::array score(const py::array &w, const py::array &data, const py::object &starts, const py::array &s)
{
    const double *weights = block_of<double>(w, "w");
    const double *list = block_of<double>(s, "s");
    const column_set m = features(data, starts, (int64_t)w.size());
    const int64_t n = (int64_t)s.size();
    void *out = result_memory((size_t)(n > 0 ? n : 1) * sizeof(double), false);
    if (!out) throw std::bad_alloc();
    signals_seen seen;
    fault f;
    {
        py::gil_scoped_release free_gil;
        f = score_selection(m, weights, list, n, (double *)out, {kernel_form(), gw_thread_count(), go_on, &seen});
    }
    if (f.kind != FAULT_NONE || seen.raised[0]) {
        std::free(out);
        end_call("score", f, m, seen);
    }
    return owned_array(out, py::dtype::of<double>(), (size_t)n, 1);
}

/* featsum(data, starts, a, s, L): the sum of a[c] times each column c s
 * names (s: 1-based doubles), L elements long (a number, truncated:
 * length_fault). */
py::array featsum(const py::array &data, const py::object &starts, const py::array &a, const py::array &s,
                  double length)
{
    const double *coefficients = block_of<double>(a, "a");
    const double *list = block_of<double>(s, "s");
    int64_t L = 0;
    fault f = length_fault(length, false, &L);
    if (f.kind != FAULT_NONE) throw refusal{"blockfit:featsum:badLength", f, false};
    const column_set m = features(data, starts, L);
    const int64_t n = (int64_t)s.size();
    f = featsum_precheck(m, list, n, (int64_t)a.size());
    signals_seen seen;
    if (f.kind != FAULT_NONE) end_call("featsum", f, m, seen);
    void *out = result_memory((size_t)(L > 0 ? L : 1) * sizeof(double), true);
    if (!out) throw std::bad_alloc();
    {
        py::gil_scoped_release free_gil;
        spread_slot *room = nullptr;
        f = featsum_selection(m, coefficients, (int64_t)a.size(), list, n, (double *)out,
                              {kernel_form(), gw_thread_count(), go_on, &seen}, {featsum_room_from_malloc, &room});
        std::free(room);
    }
    if (f.kind != FAULT_NONE || seen.raised[0]) {
        std::free(out);
        end_call("featsum", f, m, seen);
    }
    return owned_array(out, py::dtype::of<double>(), (size_t)L, 1);
}

/* quadenv(M, qx, lx, qy, ly, x0, y0, nx, ny, step): the transform of the
 * M x N float64 input (Fortran order) into its three maps, x0 and y0
 * counted from 1 (transform_grid_of). */
py::tuple quadenv(const py::array &M, double qx, double lx, double qy, double ly, double x0, double y0, double nx,
                  double ny, double step)
{
    const double *input = block_of<double>(M, "M");
    if (M.ndim() != 2 || !(M.flags() & py::array::f_style)) throw py::type_error("M: two dimensions, Fortran order");
    const int64_t rows = (int64_t)M.shape(0), cols = (int64_t)M.shape(1);
    const double numbers[5] = {x0, y0, nx, ny, step};
    transform_grid grid;
    const fault f = transform_grid_of(rows, cols, numbers, &grid);
    if (f.kind != FAULT_NONE) throw refusal{std::string("blockfit:quadenv:") + fault_identifier(f.kind), f, false};
    const transform_costs costs = {-qx, -lx, -qy, -ly};
    const size_t cells = (size_t)grid.size_x * (size_t)grid.size_y;
    void *values = result_memory((cells > 0 ? cells : 1) * sizeof(double), false);
    void *index_x = result_memory((cells > 0 ? cells : 1) * sizeof(int32_t), false);
    void *index_y = result_memory((cells > 0 ? cells : 1) * sizeof(int32_t), false);
    const int parts = transform_parts(rows, cols, grid, gw_thread_count());
    const int64_t bytes = transform_scratch_bytes(rows, cols, grid, parts);
    void *scratch = bytes > 0 ? result_memory((size_t)bytes, false) : nullptr;
    if (!values || !index_x || !index_y || (bytes > 0 && !scratch)) {
        for (void *p : {values, index_x, index_y, scratch}) std::free(p);
        throw std::bad_alloc();
    }
    if (bytes > 0) {
        py::gil_scoped_release free_gil;
        distance_transform(input, rows, cols, costs, grid, {(double *)values, (int32_t *)index_x, (int32_t *)index_y},
                           scratch, parts);
    }
    std::free(scratch);
    return py::make_tuple(owned_array(values, py::dtype::of<double>(), (size_t)grid.size_y, (size_t)grid.size_x),
                          owned_array(index_x, py::dtype::of<int32_t>(), (size_t)grid.size_y, (size_t)grid.size_x),
                          owned_array(index_y, py::dtype::of<int32_t>(), (size_t)grid.size_y, (size_t)grid.size_x));
}

/* An array the call writes in place, of T. */
template <class T>
T *written_block_of(py::array &a, const char *what)
{
    block_of<T>(a, what);
    if (!a.writeable()) throw py::type_error(std::string(what) + ": read-only");
    return static_cast<T *>(a.mutable_data());
}

/* dualfit(data, starts, ids, b, q, alpha, w, P, flags, acc, beta, v): one
 * pass in place over alpha, w, flags and acc (the wrapper has checked
 * they are writable, of their dtypes, and share no memory); ids int32,
 * R x N in Fortran order; P uint32 and v float64, both counted from 1. */
double dualfit(const py::array &data, const py::object &starts, const py::array &ids, const py::array &b,
               const py::array &q, py::array &alpha, py::array &w, const py::array &P, py::array &flags,
               py::array &acc, const py::array &beta, const py::array &v)
{
    pass_call c;
    c.matrix = features(data, starts, (int64_t)w.size());
    c.ids = block_of<int32_t>(ids, "ids");
    c.id_rows = ids.ndim() >= 1 ? (int64_t)ids.shape(0) : 1;
    c.id_columns = ids.ndim() == 2 ? (int64_t)ids.shape(1) : 1;
    if (ids.ndim() > 2 || (ids.ndim() == 2 && !(ids.flags() & py::array::f_style)))
        throw py::type_error("ids: R x N in Fortran order");
    c.b = block_of<float>(b, "b");
    c.q = block_of<double>(q, "q");
    c.b_count = (int64_t)b.size();
    c.q_count = (int64_t)q.size();
    c.alpha_count = (int64_t)alpha.size();
    c.flags_count = (int64_t)flags.size();
    c.acc_count = (int64_t)acc.size();
    c.P = block_of<uint32_t>(P, "P");
    c.K = (int64_t)P.size();
    c.beta = block_of<double>(beta, "beta");
    c.beta_count = (int64_t)beta.size();
    c.v = block_of<double>(v, "v");
    c.n = (int64_t)v.size();
    const descent_state state = {written_block_of<double>(alpha, "alpha"), written_block_of<double>(w, "w"),
                                 (unsigned char *)written_block_of<bool>(flags, "flags"),
                                 written_block_of<double>(acc, "acc"), nullptr};
    fault f = pass_call_shape_fault(c);
    if (c.matrix.ncols > INT32_MAX) c.matrix.ncols = INT32_MAX;  /* example numbers are int32 partners */
    const int threads = gw_thread_count();
    const int64_t n = c.n;
    pass_scratch scratch = {{(int32_t *)std::calloc((size_t)(n > 0 ? n : 1), 4),
                             (descent_group *)std::calloc((size_t)(n > 0 ? n : 1), sizeof(descent_group))},
                            (int32_t *)std::calloc((size_t)(n > 0 ? 4 * n : 1), 4),
                            (unsigned char *)std::calloc((size_t)(c.K > 0 ? c.matrix.dim : 1), 1)};
    const visit_check_plan plan = pass_call_visit_plan(c, threads);
    unsigned char *marks = plan.marks ? (unsigned char *)std::calloc((size_t)c.matrix.ncols, 1) : nullptr;
    auto release = [&] {
        std::free(scratch.groups.group_of_visit);
        std::free(scratch.groups.group);
        std::free(scratch.order);
        std::free(scratch.listed);
        std::free(marks);
    };
    if (!scratch.groups.group_of_visit || !scratch.groups.group || !scratch.order || !scratch.listed) {
        release();
        throw std::bad_alloc();
    }
    double total = 0.0;
    {
        py::gil_scoped_release free_gil;
        bool grouped = false;
        int64_t top = -1;
        if (f.kind == FAULT_NONE)
            f = pass_call_visits_fault(c, state.alpha, threads, marks, marks && plan.grouping_alongside ? &scratch
                                                                                                       : nullptr,
                                       &grouped, &top);
        if (f.kind == FAULT_NONE) f = pass_call_reach_fault(c, top);
        if (f.kind == FAULT_NONE) total = pass_call_run(c, state, scratch, grouped, kernel_form());
    }
    release();
    if (f.kind != FAULT_NONE)
        throw refusal{std::string("blockfit:dualfit:") + fault_identifier(f.kind), f, c.matrix.X.starts != nullptr};
    return total;
}

/* pack(values, rows, cols, jc, ir, round, compact, call): the block-sparse
 * columns of a rows x cols float64 matrix, full (values in Fortran
 * order; jc and ir None) or compressed by columns (jc, ir: uint64, rows
 * ascending within a column). Padded: the float32 matrix; compact: the
 * tuple (data, starts), starts from 1. A refusal names `call`, the call
 * that packs (a SciPy matrix handed to train is packed for it). */
py::object pack(const py::array &values, int64_t rows, int64_t cols, const py::object &jc, const py::object &ir,
                bool round, bool compact, const std::string &call)
{
    const std::string prefix = "blockfit:" + call + ":";
    pack_source src = {rows, cols, block_of<double>(values, "values"), nullptr, nullptr};
    if (!jc.is_none()) {
        src.jc = block_of<uint64_t>(jc.cast<py::array>(), "jc");
        src.ir = block_of<uint64_t>(ir.cast<py::array>(), "ir");
    }
    fault f = pack_rows_fault(rows);
    if (f.kind != FAULT_NONE) throw refusal{prefix + fault_identifier(f.kind), f, false};
    const int threads = gw_thread_count();
    if (compact) {
        void *starts = result_memory((size_t)(cols + 1) * sizeof(uint32_t), false);
        if (!starts) throw std::bad_alloc();
        pack_plan plan;
        int64_t elements = 0;
        {
            py::gil_scoped_release free_gil;
            plan = pack_measure(src, round, threads, (uint32_t *)starts + 1);
            f = pack_plan_fault(plan, (uint32_t *)starts, cols, &elements);
        }
        if (f.kind != FAULT_NONE) {
            std::free(starts);
            throw refusal{prefix + fault_identifier(f.kind), f, false};
        }
        void *data = result_memory((size_t)(elements > 0 ? elements : 1) * sizeof(float), false);
        if (!data) {
            std::free(starts);
            throw std::bad_alloc();
        }
        {
            py::gil_scoped_release free_gil;
            pack_write(src, (float *)data, 0, (const uint32_t *)starts, threads);
        }
        return py::make_tuple(owned_array(data, py::dtype::of<float>(), (size_t)elements, 1),
                              owned_array(starts, py::dtype::of<uint32_t>(), (size_t)(cols + 1), 1));
    }
    pack_plan plan;
    {
        py::gil_scoped_release free_gil;
        plan = pack_measure(src, round, threads, nullptr);
    }
    int64_t elements = 0;
    f = pack_plan_fault(plan, nullptr, cols, &elements);
    if (f.kind != FAULT_NONE) throw refusal{prefix + fault_identifier(f.kind), f, false};
    const size_t cells = (size_t)plan.M * (size_t)cols;
    void *X = result_memory((cells > 0 ? cells : 1) * sizeof(float), true);
    if (!X) throw std::bad_alloc();
    {
        py::gil_scoped_release free_gil;
        pack_write(src, (float *)X, plan.M, nullptr, threads);
    }
    return owned_array(X, py::dtype::of<float>(), (size_t)plan.M, (size_t)cols);
}

/* unpack(data, starts, D): the compressed columns block-sparse columns
 * hold, as (rows, values, row indices, column starts): rows, D or (None)
 * the largest index; the indices uint64, from 0. */
py::tuple unpack(const py::array &data, const py::object &starts, const py::object &D)
{
    int64_t dim = -1;
    fault f = D.is_none() ? no_fault() : length_fault(D.cast<double>(), true, &dim);
    if (f.kind != FAULT_NONE) throw refusal{"blockfit:unpack:badLength", f, false};
    const column_set m = features(data, starts, dim);
    const int threads = gw_thread_count();
    {
        py::gil_scoped_release free_gil;
        f = unpack_check(m, threads);
    }
    if (f.kind != FAULT_NONE)
        throw refusal{std::string("blockfit:unpack:") + fault_identifier(f.kind), f, m.X.starts != nullptr};
    const int64_t N = m.ncols;
    uint64_t *counts = (uint64_t *)std::calloc((size_t)(N + 1), sizeof(uint64_t));
    void *scratch = std::calloc((size_t)unpack_scratch_bytes(m.X, N, threads), 1);
    void *jc = result_memory((size_t)(N + 1) * sizeof(uint64_t), true);
    if (!counts || !scratch || !jc) {
        for (void *p : {(void *)counts, scratch, jc}) std::free(p);
        throw std::bad_alloc();
    }
    unpack_plan plan;
    {
        py::gil_scoped_release free_gil;
        plan = unpack_measure(m.X, N, counts, scratch, threads);
    }
    const size_t entries = (size_t)(plan.entries > 0 ? plan.entries : 1);
    void *ir = result_memory(entries * sizeof(uint64_t), false);
    void *values = result_memory(entries * sizeof(double), false);
    if (!ir || !values) {
        for (void *p : {(void *)counts, scratch, jc, ir, values}) std::free(p);
        throw std::bad_alloc();
    }
    {
        py::gil_scoped_release free_gil;
        unpack_write(m.X, N, counts, (uint64_t *)jc, (uint64_t *)ir, (double *)values, scratch, threads);
    }
    std::free(counts);
    std::free(scratch);
    return py::make_tuple(dim >= 0 ? dim : plan.largest,
                          owned_array(values, py::dtype::of<double>(), (size_t)plan.entries, 1),
                          owned_array(ir, py::dtype::of<uint64_t>(), (size_t)plan.entries, 1),
                          owned_array(jc, py::dtype::of<uint64_t>(), (size_t)(N + 1), 1));
}

/* The list a + 1 as doubles, for a contiguous integer array a (the
 * gateways' 1-based numbers): each (double)a[i] + 1.0, as NumPy would
 * round them, in one pass with the GIL released (NumPy's mixed-type add
 * goes through a buffered cast at several times the cost). */
template <class Int>
py::array_t<double> one_based_as(const py::array &a)
{
    const py::ssize_t n = a.size();
    py::array_t<double> out(n);
    const Int *in = static_cast<const Int *>(a.data());
    double *to = out.mutable_data();
    {
        py::gil_scoped_release free_gil;
        for (py::ssize_t i = 0; i < n; ++i) to[i] = (double)in[i] + 1.0;
    }
    return out;
}

py::array_t<double> one_based(const py::array &a)
{
    if (a.ndim() != 1 || !(a.flags() & py::array::c_style) || a.dtype().byteorder() == '>')
        throw py::value_error("one_based takes a contiguous one-dimensional array in this machine's byte order");
    if (py::isinstance<py::array_t<int64_t>>(a)) return one_based_as<int64_t>(a);
    if (py::isinstance<py::array_t<int32_t>>(a)) return one_based_as<int32_t>(a);
    throw py::value_error("one_based takes int64 or int32 numbers");
}

/* Compact columns (data, starts from 1) with the values of column c
 * negated where negate[c] is true: one class's labels folded into the
 * examples, packed once for every class, in one pass with the GIL
 * released (NumPy's scatter through the values' positions costs several
 * times as much, and finding those positions more). */
py::array_t<float> fold_signs_compact(const py::array_t<float, py::array::c_style> &data,
                                      const py::array_t<uint32_t, py::array::c_style> &starts,
                                      const py::array_t<bool, py::array::c_style> &negate)
{
    if (data.ndim() != 1 || starts.ndim() != 1 || negate.ndim() != 1 || starts.size() != negate.size() + 1)
        throw py::value_error("fold_signs takes data, one more start than columns, and a flag per column");
    py::array_t<float> out(data.size());
    const column_set m = {{data.data(), 0, starts.data()}, (int64_t)negate.size(), INT32_MAX, (int64_t)data.size()};
    const unsigned char *flags = reinterpret_cast<const unsigned char *>(negate.data());
    bool sound = true;
    {
        py::gil_scoped_release free_gil;
        sound = fold_signs(m, flags, out.mutable_data());
    }
    if (!sound) throw py::value_error("fold_signs: the starts or a column are not sound");
    return out;
}

} // namespace

void bind_calls(py::module_ &m)
{
    m.def("one_based", &one_based, py::arg("numbers"));
    m.def("fold_signs", &fold_signs_compact, py::arg("data"), py::arg("starts"), py::arg("negate"));
    /* kept for the life of the process, as the module is */
    refusal_type = PyErr_NewException("blockfit._host.Refusal", PyExc_Exception, nullptr);
    if (!refusal_type) throw py::error_already_set();
    m.add_object("Refusal", py::handle(refusal_type));
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const refusal &r) {
            const fault &f = r.f;
            py::list figures;
            for (double v : {(double)f.kind, (double)f.entry, (double)f.column, f.value, f.bound, (double)f.size,
                             r.compact ? 1.0 : 0.0, 0.0})
                figures.append(v);
            PyErr_SetObject(refusal_type, py::make_tuple(r.identifier, figures).ptr());
        }
    });
    m.def("score", &score, py::arg("w"), py::arg("data"), py::arg("starts"), py::arg("s"));
    m.def("featsum", &featsum, py::arg("data"), py::arg("starts"), py::arg("a"), py::arg("s"), py::arg("L"));
    m.def("quadenv", &quadenv, py::arg("M"), py::arg("qx"), py::arg("lx"), py::arg("qy"), py::arg("ly"),
          py::arg("x0"), py::arg("y0"), py::arg("nx"), py::arg("ny"), py::arg("step"));
    m.def("dualfit", &dualfit, py::arg("data"), py::arg("starts"), py::arg("ids"), py::arg("b"), py::arg("q"),
          py::arg("alpha"), py::arg("w"), py::arg("P"), py::arg("flags"), py::arg("acc"), py::arg("beta"),
          py::arg("v"));
    m.def("pack", &pack, py::arg("values"), py::arg("rows"), py::arg("cols"), py::arg("jc"), py::arg("ir"),
          py::arg("round"), py::arg("compact"), py::arg("call") = "pack");
    m.def("unpack", &unpack, py::arg("data"), py::arg("starts"), py::arg("D"));
}

PYBIND11_MODULE(_host, m)
{
    m.doc() = "blockfit's compute library on NumPy arrays (use the blockfit package, not this module)";
    bind_calls(m);
    bind_training(m);
}
