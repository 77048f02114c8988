// Column statistics of the solver's right-hand sides and solutions, in the
// host module `_dense`: per-column sums of squares of an (n,) or (n, k)
// float64 array, the mean removal of a pure-Neumann right-hand side, and the
// norms of the true residuals b - A x of a CSR matrix.
//
// Every column is summed by the halving tree of stimfield.columns: of L rows,
// row i takes row i + h (h = ceil(L / 2)) for i < L - h, and the first h rows
// go on, until one is left. These are elementwise additions, one rounding
// each (the module is built without contraction), so the sums have the bits
// of the array-library form, of a column alone whatever k, and of any split
// of the rows between threads. The first halving reads the input; the rest
// work in place on its half-size result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include "dense/column_stats.h"

namespace nb = nanobind;

namespace {

using columns_array = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
using const_columns = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using index_array = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using values_array = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using result = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

constexpr int64_t kThreadedFrom = 1 << 16;  // entries from which two threads share the first halving

struct shape {
    int64_t n, k;
};

template <class Array>
shape shape_of(const Array& a, const char* what) {
    if (a.ndim() == 1) return {static_cast<int64_t>(a.shape(0)), 1};
    if (a.ndim() == 2) return {static_cast<int64_t>(a.shape(0)), static_cast<int64_t>(a.shape(1))};
    throw nb::value_error((std::string(what) + ": the array must be (n,) or (n, k)").c_str());
}

// Runs rows(first, last) over [0, count), the upper half on a second thread when the work is large.
template <class Rows>
void split_rows(int64_t count, int64_t entries, Rows&& rows) {
    if (entries < kThreadedFrom || count < 2) {
        rows(int64_t{0}, count);
        return;
    }
    const int64_t half = count / 2;
    std::thread upper([&] { rows(half, count); });
    rows(int64_t{0}, half);
    upper.join();
}

// The rest of the tree on the first halving's h x k result t, in place: its row 0 (zeros when h = 0).
std::vector<double> fold(std::vector<double>& t, int64_t length, int64_t k) {
    while (length > 1) {
        const int64_t h = (length + 1) / 2;
        for (int64_t i = 0; i < length - h; ++i)
            for (int64_t j = 0; j < k; ++j) t[i * k + j] = t[i * k + j] + t[(i + h) * k + j];
        length = h;
    }
    std::vector<double> top(static_cast<size_t>(k), 0.0);
    if (length == 1) std::copy(t.begin(), t.begin() + k, top.begin());
    return top;
}

// Per column of m (n x k, row-major): the tree sums of the entries and of their squares, after
// subtracting shift[j] from every entry of column j in place when shift is given. ts and tq: workspace.
template <int K>
void sums_and_squares(double* m, int64_t n, int64_t k_runtime, const double* shift, std::vector<double>& sums,
                      std::vector<double>& squares, std::vector<double>& ts, std::vector<double>& tq) {
    const int64_t k = K > 0 ? K : k_runtime;
    const int64_t h = (n + 1) / 2;
    ts.resize(static_cast<size_t>(h * k));
    tq.resize(static_cast<size_t>(h * k));
    split_rows(h, n * k, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            double* a = m + i * k;
            double* b = i + h < n ? m + (i + h) * k : nullptr;  // the middle row of an odd n has no partner
            for (int64_t j = 0; j < k; ++j) {
                if (shift) {
                    a[j] = a[j] - shift[j];
                    if (b) b[j] = b[j] - shift[j];
                }
                ts[i * k + j] = b ? a[j] + b[j] : a[j];
                tq[i * k + j] = b ? a[j] * a[j] + b[j] * b[j] : a[j] * a[j];
            }
        }
    });
    sums = fold(ts, h, k);
    squares = fold(tq, h, k);
}

// sums_and_squares with a workspace that lives as long as the object, for repeated passes.
struct column_stats {
    std::vector<double> sums, squares, ts, tq;
    void of(double* m, int64_t n, int64_t k, const double* shift = nullptr) {
        switch (k) {
            case 1: return sums_and_squares<1>(m, n, k, shift, sums, squares, ts, tq);
            case 8: return sums_and_squares<8>(m, n, k, shift, sums, squares, ts, tq);
            default: return sums_and_squares<0>(m, n, k, shift, sums, squares, ts, tq);
        }
    }
};

// Row i of b - A x into r[0..k): the product summed entry by entry from zero, as SciPy's CSR product does.
// False when a column index lies outside [0, n).
template <int K>
inline bool residual_row(int64_t i, int64_t n, int64_t k_runtime, const int32_t* indptr, const int32_t* indices,
                         const double* values, const double* x, const double* b, double* r) {
    const int64_t k = K > 0 ? K : k_runtime;
    bool inside = true;
    for (int64_t j = 0; j < k; ++j) r[j] = 0.0;
    for (int32_t e = indptr[i]; e < indptr[i + 1]; ++e) {
        const uint32_t col = static_cast<uint32_t>(indices[e]);
        if (col >= static_cast<uint64_t>(n)) {
            inside = false;
            continue;
        }
        const double a = values[e];
        const double* xr = x + static_cast<int64_t>(col) * k;
        for (int64_t j = 0; j < k; ++j) r[j] = r[j] + a * xr[j];
    }
    for (int64_t j = 0; j < k; ++j) r[j] = b[i * k + j] - r[j];
    return inside;
}

// Rows [first, last) of the first halving of the squares of b - A x: tq row i holds row i's squares plus
// row i + h's. False when a column index lies outside [0, n). A function of its own, so that the vector
// clone covers the loop (a lambda that split_rows runs is not cloned with its caller).
template <int K>
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))  // a row's K columns in one vector where it can
#endif
bool residual_rows(int64_t first, int64_t last, int64_t h, int64_t n, int64_t k_runtime, const int32_t* indptr,
                   const int32_t* indices, const double* values, const double* x, const double* b, double* tq) {
    const int64_t k = K > 0 ? K : k_runtime;
    double fixed[2][K > 0 ? K : 1];  // two rows' residuals: local arrays the compiler keeps in registers
    std::vector<double> any_width(K > 0 ? 0 : static_cast<size_t>(2 * k));
    double* ra = K > 0 ? fixed[0] : any_width.data();
    double* rb = K > 0 ? fixed[1] : any_width.data() + k;
    bool ok = true;
    for (int64_t i = first; i < last; ++i) {
        ok &= residual_row<K>(i, n, k, indptr, indices, values, x, b, ra);
        if (i + h < n) {
            ok &= residual_row<K>(i + h, n, k, indptr, indices, values, x, b, rb);
            for (int64_t j = 0; j < k; ++j) tq[i * k + j] = ra[j] * ra[j] + rb[j] * rb[j];
        } else {
            for (int64_t j = 0; j < k; ++j) tq[i * k + j] = ra[j] * ra[j];
        }
    }
    return ok;
}

// Per column: the tree sum of the squares of b - A x (n x k each, row-major); rows are formed as needed.
template <int K>
std::vector<double> residual_squares(int64_t n, int64_t k_runtime, const int32_t* indptr, const int32_t* indices,
                                     const double* values, const double* x, const double* b, bool& inside) {
    const int64_t k = K > 0 ? K : k_runtime;
    const int64_t h = (n + 1) / 2;
    std::vector<double> tq(static_cast<size_t>(h * k));
    char outside[2] = {0, 0};  // per thread: a column index out of range
    split_rows(h, static_cast<int64_t>(indptr[n]) * k, [&](int64_t first, int64_t last) {
        if (!residual_rows<K>(first, last, h, n, k, indptr, indices, values, x, b, tq.data()))
            outside[first == 0 ? 0 : 1] = 1;
    });
    inside = !outside[0] && !outside[1];
    return fold(tq, h, k);
}

result to_array(const std::vector<double>& v) {
    auto* data = new double[v.size()];
    std::copy(v.begin(), v.end(), data);
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return result(data, {v.size()}, owner);
}

std::vector<double> roots(std::vector<double> squares) {
    for (double& s : squares) s = std::sqrt(s);
    return squares;
}

}  // namespace

void bind_column_stats(nb::module_& m) {
    m.def(
        "column_norms",
        [](const_columns a) {
            const shape s = shape_of(a, "column_norms");
            column_stats st;
            {
                nb::gil_scoped_release unlocked;
                st.of(const_cast<double*>(a.data()), s.n, s.k);  // no shift: no write
            }
            return to_array(roots(std::move(st.squares)));
        },
        nb::arg("a").noconvert(),
        "The 2-norm of each column of the C-contiguous float64 array a, (n,) or (n, k), by the halving tree "
        "of stimfield.columns: a float64 array (k,).");

    m.def(
        "remove_means",
        [](columns_array a, double tolerance, int max_passes) {
            const shape s = shape_of(a, "remove_means");
            column_stats st;
            const std::vector<double>& sums = st.sums;
            const std::vector<double>& squares = st.squares;
            std::vector<double> removed(static_cast<size_t>(s.k), 0.0), before;
            {
                nb::gil_scoped_release unlocked;
                const double n = static_cast<double>(s.n), root_n = std::sqrt(n);
                st.of(a.data(), s.n, s.k);
                before = roots(squares);
                std::vector<char> active(static_cast<size_t>(s.k));
                for (int64_t j = 0; j < s.k; ++j) active[j] = before[j] != 0.0;
                std::vector<double> shift(static_cast<size_t>(s.k));
                for (int pass = 0; pass < max_passes; ++pass) {
                    if (std::none_of(active.begin(), active.end(), [](char on) { return on != 0; })) break;
                    for (int64_t j = 0; j < s.k; ++j) shift[j] = active[j] ? sums[j] / n : 0.0;  // x - 0.0 is x
                    st.of(a.data(), s.n, s.k, shift.data());
                    for (int64_t j = 0; j < s.k; ++j) {
                        if (!active[j]) continue;
                        removed[j] = removed[j] + shift[j];
                        const double rest = std::sqrt(squares[j]);
                        // The constant part a further pass would remove, against what the solve must reach.
                        const double left = std::fabs(sums[j] / n) * root_n;
                        if (rest == 0.0 || left <= 1e-3 * tolerance * rest) active[j] = 0;
                    }
                }
                for (int64_t j = 0; j < s.k; ++j)
                    removed[j] = before[j] == 0.0 ? 0.0 : std::fabs(removed[j]) * root_n / before[j];
            }
            return std::make_pair(to_array(removed), to_array(roots(squares)));
        },
        nb::arg("a").noconvert(), nb::arg("tolerance"), nb::arg("max_passes"),
        "stimfield.columns.remove_means for the C-contiguous float64 array a, (n,) or (n, k), in place: the "
        "means removed relative to each column's norm, and the norms of the columns left (float64 arrays (k,)).");

    m.def(
        "residual_norms",
        [](index_array indptr, index_array indices, values_array values, const_columns x, const_columns b) {
            const shape s = shape_of(b, "residual_norms");
            const shape sx = shape_of(x, "residual_norms");
            if (sx.n != s.n || sx.k != s.k || x.ndim() != b.ndim())
                throw nb::value_error("residual_norms: x and b must have the same shape");
            if (static_cast<int64_t>(indptr.shape(0)) != s.n + 1)
                throw nb::value_error("residual_norms: indptr must have n + 1 entries");
            const int32_t* p = indptr.data();
            const int64_t nnz = p[s.n];
            if (static_cast<int64_t>(indices.shape(0)) < nnz || static_cast<int64_t>(values.shape(0)) < nnz)
                throw nb::value_error("residual_norms: indices and values must hold indptr[n] entries");
            bool ordered = p[0] == 0;
            for (int64_t i = 0; i < s.n; ++i) ordered = ordered && p[i] <= p[i + 1];
            if (!ordered) throw nb::value_error("residual_norms: indptr must rise from 0");
            std::vector<double> squares;
            bool inside = true;
            {
                nb::gil_scoped_release unlocked;
                const int32_t* j = indices.data();
                const double* v = values.data();
                switch (s.k) {
                    case 1: squares = residual_squares<1>(s.n, s.k, p, j, v, x.data(), b.data(), inside); break;
                    case 8: squares = residual_squares<8>(s.n, s.k, p, j, v, x.data(), b.data(), inside); break;
                    default: squares = residual_squares<0>(s.n, s.k, p, j, v, x.data(), b.data(), inside);
                }
            }
            if (!inside) throw nb::value_error("residual_norms: a column index lies outside the matrix");
            return to_array(roots(std::move(squares)));
        },
        nb::arg("indptr").noconvert(), nb::arg("indices").noconvert(), nb::arg("values").noconvert(),
        nb::arg("x").noconvert(), nb::arg("b").noconvert(),
        "The 2-norm of each column of b - A x (stimfield.columns.residual_norms) for the square CSR matrix A "
        "(int32 indptr and indices, float64 values) and the C-contiguous float64 arrays x and b, (n,) or (n, k): "
        "a float64 array (k,).");
}
