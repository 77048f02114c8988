// Host bodies of the V-cycle's kernels (CPU build only).
//
// Each body runs whole blocks of its kernel as loops over rows and performs
// the kernel's arithmetic in the kernel's order: lane l of a row's group of W
// lanes accumulates the nonzeros begin + l, + W, ... with one fma chain per
// column, then the shuffle-down tree adds lane l + offset into lane l for
// offset = W/2, ..., 1, and the row's epilogue is the kernel's expression.
// This file is built with the kernels' floating-point options (no
// contraction), so the same expressions round the same way.
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "amg/vcycle_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

using stimfield::vcycle_kernels::kWarpRowLanes;

// Rows [first, last) below `rows` owned by a range of blocks of a launch
// that gives each row `per_row` consecutive threads of a one-dimensional grid.
std::pair<int64_t, int64_t> rows_of(const simt::block_range& r, int per_row, int64_t rows) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1 || r.block.x % per_row != 0)
        throw std::logic_error("V-cycle host body: launch is not a one-dimensional grid of whole row groups");
    const int64_t rows_per_block = r.block.x / per_row;
    const int64_t first = static_cast<int64_t>(r.begin) * rows_per_block;
    const int64_t last = static_cast<int64_t>(r.end) * rows_per_block;
    return {first < rows ? first : rows, last < rows ? last : rows};
}

inline float value_of(__half h) { return __half2float(h); }
inline float value_of(float f) { return f; }

// One row of a W-lane product: term(q) gives the coefficient of item q and
// the K values it multiplies. sum receives lane 0's total after the tree.
// Each lane's chain runs in item order. For K = 1 the lanes advance
// together, W items at a time, so that the compiler vectorises across lanes;
// for wider K lane by lane, so that it vectorises across the K columns.
// Lanes without items hold +0.0 throughout, so only the `live` lanes that
// got items are stored, and a live lane whose partner is empty adds +0.0 as
// the shuffle would (which turns -0.0 into +0.0).
template <int K, int W, class Term>
inline void lane_tree(int64_t begin, int64_t end, Term&& term, float (&sum)[K]) {
    int live = end - begin < W ? static_cast<int>(end > begin ? end - begin : 0) : W;
    float acc[W][K];
    if constexpr (K == 1) {
        for (int l = 0; l < live; ++l) acc[l][0] = 0.0f;
        int64_t q0 = begin;
        for (; q0 + W <= end; q0 += W)
            for (int l = 0; l < W; ++l) {
                const auto [coef, v] = term(q0 + l);
                acc[l][0] = fmaf(coef, v[0], acc[l][0]);
            }
        for (int l = 0; l < end - q0; ++l) {
            const auto [coef, v] = term(q0 + l);
            acc[l][0] = fmaf(coef, v[0], acc[l][0]);
        }
    } else {
        for (int l = 0; l < live; ++l) {
            float a[K];
            for (int c = 0; c < K; ++c) a[c] = 0.0f;
            for (int64_t q = begin + l; q < end; q += W) {
                const auto [coef, v] = term(q);
                for (int c = 0; c < K; ++c) a[c] = fmaf(coef, v[c], a[c]);
            }
            for (int c = 0; c < K; ++c) acc[l][c] = a[c];
        }
    }
    // Shuffle down by `offset` within W lanes: lane l < offset reads lane l + offset.
    for (int offset = W / 2; offset > 0; offset /= 2) {
        const int reached = live < offset ? live : offset;
        for (int l = 0; l < reached; ++l)
            for (int c = 0; c < K; ++c) acc[l][c] = acc[l][c] + (l + offset < live ? acc[l + offset][c] : 0.0f);
        live = reached;
    }
    for (int c = 0; c < K; ++c) sum[c] = live > 0 ? acc[0][c] : 0.0f;
}

// Sparse row `row` times the block vector v (n x K) over W lanes.
template <int K, int W, class V>
inline void sparse_row(int64_t row, const int* row_ptr, const int* col_idx, const V* values, const float* v,
                       float (&sum)[K]) {
    lane_tree<K, W>(row_ptr[row], row_ptr[row + 1],
                    [&](int64_t q) {
                        return std::pair<float, const float*>(value_of(values[q]),
                                                              v + static_cast<size_t>(col_idx[q]) * K);
                    },
                    sum);
}

// The row epilogues of the smoothing step (out = c_cur cur + c_prev prev +
// c_res dinv (g - A cur); out may be prev, never cur) and of the residual
// (res = g - A x), given the row's K unscaled sums.
struct cheby_epilogue {
    const float* row_scale;
    const float* dinv;
    const float* g;
    const float* cur;
    const float* prev;
    float c_cur, c_prev, c_res;
    float* out;
    bool stream;  // the K = 4, 8 vector path writes out past the caches
    template <int K>
    void operator()(int64_t row, const float (&acc)[K]) const {
        const float s = c_res * dinv[row];
        const float rs = row_scale[row];
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            const float base = fmaf(c_cur, cur[e], c_prev * prev[e]);
            const float res = g[e] - rs * acc[c];
            out[e] = fmaf(s, res, base);
        }
    }
};

struct residual_epilogue {
    const float* row_scale;
    const float* g;
    float* res;
    bool stream;
    template <int K>
    void operator()(int64_t row, const float (&acc)[K]) const {
        const float rs = row_scale[row];
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            res[e] = g[e] - rs * acc[c];
        }
    }
};

#if defined(__x86_64__)
#define VC_SIMD 1
// Four consecutive matrix values as floats (halves widened exactly).
__attribute__((target("avx2,fma,f16c"))) inline __m128 load4(const __half* p) {
    return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2,fma,f16c"))) inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }

// Four entries of v at the columns j[0..3]: four scalar loads, which beat
// the gather instruction on the processors measured (the gather's micro-ops
// are on every row's path).
__attribute__((target("avx2,fma,f16c"))) inline __m128 gather4(const float* v, const int* j) {
    uint32_t c[4];
    simt::columns4(j, c);
    return _mm_setr_ps(v[c[0]], v[c[1]], v[c[2]], v[c[3]]);
}

// Eight matrix values: four at a and four at b, widened in one conversion.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load4x2(const __half* a, const __half* b) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    return _mm256_cvtph_ps(
        _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(b))));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load4x2(const float* a, const float* b) {
    return _mm256_set_m128(_mm_loadu_ps(b), _mm_loadu_ps(a));
}

// The single-column product of a row with AVX2: four lanes per 128-bit
// register, lane l of register i being lane 4 i + l of the row's group, so
// each register advances four consecutive nonzeros, as the lanes do. Items
// past the row's end leave their lane unchanged (blended, not added), and the
// reduction adds the same lane pairs in the same order as the shuffle tree,
// so the sum equals lane_tree's bit for bit. With one or two registers
// (W = 4, 8) every register takes its blended step in every row, even where
// no item is left (all lanes masked), so that no branch depends on the row's
// length but the loop's exit: these rows are short, and a mispredicted
// branch per row costs more than the steps.
template <int W, class V>
__attribute__((target("avx2,fma,f16c"))) inline float row_simd(int64_t begin, int64_t end, int64_t total,
                                                               const int* col_idx, const V* values, const float* v) {
    constexpr int R = W / 4;
    __m128 acc[R];
    for (int i = 0; i < R; ++i) acc[i] = _mm_setzero_ps();
    int64_t q = begin;
    for (; q + W <= end; q += W)
        for (int i = 0; i < R; ++i)
            acc[i] = _mm_fmadd_ps(load4(values + q + 4 * i), gather4(v, col_idx + q + 4 * i), acc[i]);
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < R && (R <= 2 || q + 4 * i < end); ++i) {
        const int64_t at = q + 4 * i;
        const __m128i live = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(end - at)), lane);
        __m128 x;
        __m128 h;
        if (at + 4 <= total) {  // whole loads stay inside the arrays (columns past the end are valid too)
            x = gather4(v, col_idx + at);
            h = load4(values + at);
        } else {
            int jj[4] = {0, 0, 0, 0};
            alignas(16) V hh[4] = {};
            for (int l = 0; at + l < end; ++l) {
                jj[l] = col_idx[at + l];
                hh[l] = values[at + l];
            }
            x = gather4(v, jj);
            h = load4(hh);
        }
        const __m128 mask = _mm_castsi128_ps(live);
        acc[i] = _mm_blendv_ps(acc[i], _mm_fmadd_ps(h, x, acc[i]), mask);
    }
    for (int half = R / 2; half > 0; half /= 2)  // offsets W/2 .. 4: whole registers
        for (int i = 0; i < half; ++i) acc[i] = _mm_add_ps(acc[i], acc[i + half]);
    const __m128 pair = _mm_add_ps(acc[0], _mm_movehl_ps(acc[0], acc[0]));  // offset 2
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));  // offset 1
}

// The four-lane single-column products of eight consecutive rows from `row`
// side by side, two rows per 256-bit register: register i holds the four
// lanes of row i in its low half and those of row i + 4 in its high half, so
// that one load, conversion, fma and blend serve eight items. Every row takes
// as many blended steps of four items as the batch's longest row needs, so
// that the loops' exits depend on the batch, not on each row's length (a
// mispredicted exit per row costs more than the extra steps); the registers
// run one after the other, each a short loop of its own, which keeps the
// pointers in registers. A row's lanes advance as in row_simd, items past
// its end leave them unchanged, and its reduction adds the same lanes in the
// same order as row_simd's, so the sums are row_simd's bit for bit. Returns
// false, having done nothing, where the batch's last steps would read past
// the arrays.
template <class V>
__attribute__((target("avx2,fma,f16c"))) inline bool rows8_simd(const int* row_ptr, int64_t row, int64_t total,
                                                                const int* col_idx, const V* values, const float* v,
                                                                float (&sums)[8]) {
    const __m256i count = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_ptr + row + 1)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_ptr + row)));
    __m256i longest = _mm256_max_epi32(count, _mm256_permute2x128_si256(count, count, 1));
    longest = _mm256_max_epi32(longest, _mm256_shuffle_epi32(longest, 0x4E));
    longest = _mm256_max_epi32(longest, _mm256_shuffle_epi32(longest, 0xB1));
    const int steps = (_mm256_cvtsi256_si32(longest) + 3) / 4;
    if (row_ptr[row + 7] + 4 * static_cast<int64_t>(steps) > total) return false;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3);
    __m256 acc[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const int64_t a = row_ptr[row + i];
        const int64_t b = row_ptr[row + i + 4];
        const __m256i length =
            _mm256_permutevar8x32_epi32(count, _mm256_setr_epi32(i, i, i, i, i + 4, i + 4, i + 4, i + 4));
        __m256i item = _mm256_sub_epi32(lane, length);  // item - length < 0 (sign bit set) where the row has the item
        __m256 sum = _mm256_setzero_ps();
        for (int s = 0; s < steps; ++s) {
            const int64_t at = 4 * static_cast<int64_t>(s);
            const __m256 x = _mm256_set_m128(gather4(v, col_idx + b + at), gather4(v, col_idx + a + at));
            const __m256 step = _mm256_fmadd_ps(load4x2(values + a + at, values + b + at), x, sum);
            sum = _mm256_blendv_ps(sum, step, _mm256_castsi256_ps(item));
            item = _mm256_add_epi32(item, _mm256_set1_epi32(4));
        }
        acc[i] = sum;
    }
    // Offset 2 (lanes 0, 1 plus lanes 2, 3 of each row) for two registers at
    // a time, then offset 1, which leaves the sums of rows 0 .. 7 in order.
    const __m256 pair01 =
        _mm256_add_ps(_mm256_shuffle_ps(acc[0], acc[1], 0x44), _mm256_shuffle_ps(acc[0], acc[1], 0xEE));
    const __m256 pair23 =
        _mm256_add_ps(_mm256_shuffle_ps(acc[2], acc[3], 0x44), _mm256_shuffle_ps(acc[2], acc[3], 0xEE));
    _mm256_storeu_ps(sums,
                     _mm256_add_ps(_mm256_shuffle_ps(pair01, pair23, 0x88), _mm256_shuffle_ps(pair01, pair23, 0xDD)));
    return true;
}

// The K = 4 and K = 8 products with one register of K floats per lane and all
// W lanes advancing together (independent fma chains side by side, where the
// scalar loop runs them one after the other). Per lane and column the chain
// is the same, and the tree below is lane_tree's, live-lane shortcut included.
template <int K>
struct columns;
template <>
struct columns<4> {
    using reg = __m128;
    __attribute__((target("avx2,fma,f16c"))) static reg zero() { return _mm_setzero_ps(); }
    __attribute__((target("avx2,fma,f16c"))) static reg load(const float* p) { return _mm_loadu_ps(p); }
    __attribute__((target("avx2,fma,f16c"))) static reg splat(float f) { return _mm_set1_ps(f); }
    __attribute__((target("avx2,fma,f16c"))) static reg fma(reg a, reg b, reg c) { return _mm_fmadd_ps(a, b, c); }
    __attribute__((target("avx2,fma,f16c"))) static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static reg sub(reg a, reg b) { return _mm_sub_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static reg mul(reg a, reg b) { return _mm_mul_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static void store(float* p, reg a) { _mm_storeu_ps(p, a); }
    __attribute__((target("avx2,fma,f16c"))) static void stream(float* p, reg a) { _mm_stream_ps(p, a); }
    __attribute__((target("avx2,fma,f16c"))) static reg lane(__m128 h, int l) {
        return _mm_permutevar_ps(h, _mm_set1_epi32(l));
    }
    // step where `live` < 0, else a.
    __attribute__((target("avx2,fma,f16c"))) static reg keep(reg a, reg step, int live) {
        return _mm_blendv_ps(a, step, _mm_castsi128_ps(_mm_set1_epi32(live)));
    }
};
template <>
struct columns<8> {
    using reg = __m256;
    __attribute__((target("avx2,fma,f16c"))) static reg zero() { return _mm256_setzero_ps(); }
    __attribute__((target("avx2,fma,f16c"))) static reg load(const float* p) { return _mm256_loadu_ps(p); }
    __attribute__((target("avx2,fma,f16c"))) static reg splat(float f) { return _mm256_set1_ps(f); }
    __attribute__((target("avx2,fma,f16c"))) static reg fma(reg a, reg b, reg c) {
        return _mm256_fmadd_ps(a, b, c);
    }
    __attribute__((target("avx2,fma,f16c"))) static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    __attribute__((target("avx2,fma,f16c"))) static void store(float* p, reg a) { _mm256_storeu_ps(p, a); }
    __attribute__((target("avx2,fma,f16c"))) static void stream(float* p, reg a) { _mm256_stream_ps(p, a); }
    __attribute__((target("avx2,fma,f16c"))) static reg lane(__m128 h, int l) {
        return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(h), _mm256_set1_epi32(l));
    }
    __attribute__((target("avx2,fma,f16c"))) static reg keep(reg a, reg step, int live) {
        return _mm256_blendv_ps(a, step, _mm256_castsi256_ps(_mm256_set1_epi32(live)));
    }
};

// a + value q times the K values of v at column q (one lane's step).
template <int K, class V>
__attribute__((target("avx2,fma,f16c"))) inline typename columns<K>::reg lane_step(
    int64_t q, const int* col_idx, const V* values, const float* v, typename columns<K>::reg a) {
    using C = columns<K>;
    return C::fma(C::splat(value_of(values[q])), C::load(v + static_cast<size_t>(col_idx[q]) * K), a);
}

template <int K, int W, class V>
__attribute__((target("avx2,fma,f16c"))) inline void block_row_simd(int64_t begin, int64_t end, int64_t total,
                                                                    const int* col_idx, const V* values,
                                                                    const float* v, float (&sum)[K]) {
    using C = columns<K>;
    using reg = typename C::reg;
    const auto term = [&](int64_t q, reg a) __attribute__((target("avx2,fma,f16c"))) {
        return lane_step<K>(q, col_idx, values, v, a);
    };
    if constexpr (W <= 8) {
        // Every lane in a register: whole groups of W items, then the last
        // items one lane each, then the full tree (empty lanes hold +0.0,
        // as on the device).
        reg acc[W];
        for (int l = 0; l < W; ++l) acc[l] = C::zero();
        int64_t q0 = begin;
        for (; q0 + W <= end; q0 += W) {
            __m128 h[W / 4];  // widened four at a time, each lane's value broadcast
            for (int i = 0; i < W / 4; ++i) h[i] = load4(values + q0 + 4 * i);
            for (int l = 0; l < W; ++l)
                acc[l] = C::fma(C::lane(h[l / 4], l & 3), C::load(v + static_cast<size_t>(col_idx[q0 + l]) * K),
                                acc[l]);
        }
        const int rem = static_cast<int>(end - q0);  // lanes l < rem take item q0 + l
        bool blended = false;
        if constexpr (W == 4)
            if (q0 + W <= total) {
                // The last items blended into lanes 0-2 (lane 3 never takes
                // one), not branched on: a branch on the row's remainder
                // mispredicts often enough to cost more than the steps. Items
                // past the row are other rows' (valid columns).
                const __m128 h = load4(values + q0);
                for (int l = 0; l < W - 1; ++l) {
                    const reg x = C::load(v + static_cast<size_t>(col_idx[q0 + l]) * K);
                    acc[l] = C::keep(acc[l], C::fma(C::lane(h, l), x, acc[l]), l - rem);
                }
                blended = true;
            }
        if (!blended)
            for (int l = 0; l < W; ++l)
                if (l < rem) acc[l] = term(q0 + l, acc[l]);
        for (int offset = W / 2; offset > 0; offset /= 2)
            for (int l = 0; l < offset; ++l) acc[l] = C::add(acc[l], acc[l + offset]);
        C::store(sum, acc[0]);
    } else if (end - begin <= 4) {
        // A short row of a wide group: lanes 4 .. W-1 are empty, so the
        // steps of offset W/2 .. 4 add +0.0 to the four lanes (once is
        // enough: x + 0 + 0 == x + 0), then offsets 2 and 1 as the tree.
        const int m = static_cast<int>(end > begin ? end - begin : 0);
        reg a[4];
        for (int l = 0; l < 4; ++l) a[l] = l < m ? C::add(term(begin + l, C::zero()), C::zero()) : C::zero();
        a[0] = C::add(a[0], a[2]);
        a[1] = C::add(a[1], a[3]);
        C::store(sum, C::add(a[0], a[1]));
    } else {
        // The lanes in groups of eight, one group after the other, each
        // group's chains in registers (all W lanes side by side do not fit
        // them: every step then went through memory), stored for the tree.
        // Groups past the live lanes are never read.
        int live = end - begin < W ? static_cast<int>(end - begin) : W;
        alignas(32) float lanes[W][K];
        for (int group = 0; group < W && group < live; group += 8) {
            reg acc[8];
            for (int l = 0; l < 8; ++l) acc[l] = C::zero();
            int64_t q0 = begin + group;
            for (; q0 + W - group <= end; q0 += W)
                for (int l = 0; l < 8; ++l) acc[l] = term(q0 + l, acc[l]);
            for (int l = 0; l < 8; ++l)
                if (q0 + l < end) acc[l] = term(q0 + l, acc[l]);
            for (int l = 0; l < 8; ++l) C::store(lanes[group + l], acc[l]);
        }
        for (int offset = W / 2; offset > 0; offset /= 2) {
            const int reached = live < offset ? live : offset;
            for (int l = 0; l < reached; ++l) {
                const auto other = l + offset < live ? C::load(lanes[l + offset]) : C::zero();
                C::store(lanes[l], C::add(C::load(lanes[l]), other));
            }
            live = reached;
        }
        for (int c = 0; c < K; ++c) sum[c] = lanes[0][c];
    }
}

// A row's epilogue: the finisher's own, or for K = 4, 8 the same operations
// per column on the row's K columns at once (the compiler keeps the scalar
// loop, as out may alias the operands).
template <int K, class Finish>
__attribute__((target("avx2,fma,f16c"))) inline void finish_row(const Finish& finish, int64_t row,
                                                                const float (&acc)[K]) {
    finish(row, acc);
}

template <int K>
__attribute__((target("avx2,fma,f16c"))) inline void finish_row(const cheby_epilogue& f, int64_t row,
                                                                const float (&acc)[K]) {
    if constexpr (K == 4 || K == 8) {
        using C = columns<K>;
        const int64_t e = row * K;
        const auto base =
            C::fma(C::splat(f.c_cur), C::load(f.cur + e), C::mul(C::splat(f.c_prev), C::load(f.prev + e)));
        const auto res = C::sub(C::load(f.g + e), C::mul(C::splat(f.row_scale[row]), C::load(acc)));
        const auto out = C::fma(C::splat(f.c_res * f.dinv[row]), res, base);
        if (f.stream)
            C::stream(f.out + e, out);
        else
            C::store(f.out + e, out);
    } else {
        f(row, acc);
    }
}

template <int K>
__attribute__((target("avx2,fma,f16c"))) inline void finish_row(const residual_epilogue& f, int64_t row,
                                                                const float (&acc)[K]) {
    if constexpr (K == 4 || K == 8) {
        using C = columns<K>;
        const int64_t e = row * K;
        const auto res = C::sub(C::load(f.g + e), C::mul(C::splat(f.row_scale[row]), C::load(acc)));
        if (f.stream)
            C::stream(f.res + e, res);
        else
            C::store(f.res + e, res);
    } else {
        f(row, acc);
    }
}

// The epilogues of the eight consecutive rows from `row` of a single column:
// the finisher's own row by row, or the same operations per row on the
// eight at once (row_scale[i] * acc[i] as rs * acc: the product commutes).
template <class Finish>
__attribute__((target("avx2,fma,f16c"))) inline void finish_rows8(const Finish& finish, int64_t row,
                                                                 const float (&acc)[8]) {
    for (int i = 0; i < 8; ++i) {
        const float sum[1] = {acc[i]};
        finish(row + i, sum);
    }
}

__attribute__((target("avx2,fma,f16c"))) inline void finish_rows8(const cheby_epilogue& f, int64_t row,
                                                                 const float (&acc)[8]) {
    const __m256 base = _mm256_fmadd_ps(_mm256_set1_ps(f.c_cur), _mm256_loadu_ps(f.cur + row),
                                        _mm256_mul_ps(_mm256_set1_ps(f.c_prev), _mm256_loadu_ps(f.prev + row)));
    const __m256 res = _mm256_sub_ps(_mm256_loadu_ps(f.g + row),
                                     _mm256_mul_ps(_mm256_loadu_ps(f.row_scale + row), _mm256_loadu_ps(acc)));
    const __m256 s = _mm256_mul_ps(_mm256_set1_ps(f.c_res), _mm256_loadu_ps(f.dinv + row));
    _mm256_storeu_ps(f.out + row, _mm256_fmadd_ps(s, res, base));
}

__attribute__((target("avx2,fma,f16c"))) inline void finish_rows8(const residual_epilogue& f, int64_t row,
                                                                 const float (&acc)[8]) {
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(f.row_scale + row), _mm256_loadu_ps(acc));
    _mm256_storeu_ps(f.res + row, _mm256_sub_ps(_mm256_loadu_ps(f.g + row), scaled));
}

template <int K, int W, class V, class Finish>
__attribute__((target("avx2,fma,f16c"))) void product_rows_simd(int64_t first, int64_t last, int64_t total,
                                                                const int* row_ptr, const int* col_idx,
                                                                const V* values, const float* v, Finish& finish) {
    int64_t row = first;
    if constexpr (K == 1)
        for (; row + 8 <= last; row += 8) {  // eight row sums, then their epilogues at once
            alignas(32) float acc[8];
            if (W != 4 || !rows8_simd(row_ptr, row, total, col_idx, values, v, acc))
                for (int i = 0; i < 8; ++i)
                    acc[i] = row_simd<W>(row_ptr[row + i], row_ptr[row + i + 1], total, col_idx, values, v);
            finish_rows8(finish, row, acc);
        }
    for (; row < last; ++row) {
        float acc[K];
        if constexpr (K == 1)
            acc[0] = row_simd<W>(row_ptr[row], row_ptr[row + 1], total, col_idx, values, v);
        else
            block_row_simd<K, W>(row_ptr[row], row_ptr[row + 1], total, col_idx, values, v, acc);
        finish_row<K>(finish, row, acc);
    }
}
#endif

// Rows [first, last) of the product of a matrix of `rows` rows with the K
// columns of v, W lanes per row: finish(row, sums) receives lane 0's K sums
// of each row. The SIMD loop is a whole function of its own so that the row
// products inline into it.
template <int K, int W, class V, class Finish>
inline void product_rows(int64_t first, int64_t last, int rows, const int* row_ptr, const int* col_idx,
                         const V* values, const float* v, Finish&& finish) {
#ifdef VC_SIMD
    if constexpr (K != 2)
        if (simt::host_simd()) {
            product_rows_simd<K, W>(first, last, row_ptr[rows], row_ptr, col_idx, values, v, finish);
            return;
        }
#endif
    (void)rows;
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, W>(row, row_ptr, col_idx, values, v, acc);
        finish(row, acc);
    }
}

// Whether the K = 4, 8 vector path of a product streams its output of
// `rows` rows past the caches (simt::streaming_output), and the store fence
// that ends a body that did.
template <int K>
bool streams(const float* out, int64_t rows) {
#ifdef VC_SIMD
    return (K == 4 || K == 8) && simt::host_simd() &&
           simt::streaming_output(out, static_cast<size_t>(rows) * K * sizeof(float), K * sizeof(float));
#else
    (void)out;
    (void)rows;
    return false;
#endif
}

inline void end_streaming(bool streamed) {
#ifdef VC_SIMD
    if (streamed) _mm_sfence();
#else
    (void)streamed;
#endif
}

// A step that updates prev in place (out == prev) reads every line it
// writes: it does not stream.
template <int K, int TPR>
void cheby_step_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                     const __half* values_half, const float* row_scale, const float* dinv, const float* g,
                     const float* cur, const float* prev, float c_cur, float c_prev, float c_res, float* out) {
    const auto [first, last] = rows_of(r, TPR, n);
    const bool stream = out != prev && streams<K>(out, n);
    product_rows<K, TPR>(first, last, n, row_ptr, col_idx, values_half, cur,
                         cheby_epilogue{row_scale, dinv, g, cur, prev, c_cur, c_prev, c_res, out, stream});
    end_streaming(stream);
}

template <int K, int TPR>
void residual_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                   const __half* values_half, const float* row_scale, const float* x, const float* g, float* res) {
    const auto [first, last] = rows_of(r, TPR, n);
    const bool stream = streams<K>(res, n);
    product_rows<K, TPR>(first, last, n, row_ptr, col_idx, values_half, x,
                         residual_epilogue{row_scale, g, res, stream});
    end_streaming(stream);
}

template <int K>
void restrict_host(const simt::block_range& r, int nc, const int* r_row_ptr, const int* r_col_idx,
                   const float* r_values, const float* fine, float* coarse) {
    const auto [first, last] = rows_of(r, kWarpRowLanes, nc);
    product_rows<K, kWarpRowLanes>(first, last, nc, r_row_ptr, r_col_idx, r_values, fine,
                                   [&](int64_t row, const float(&acc)[K]) {
                                       for (int c = 0; c < K; ++c) coarse[row * K + c] = acc[c];
                                   });
}

#ifdef VC_SIMD
static_assert(kWarpRowLanes == 32, "the vector dense product folds four groups of eight lanes");

// The dense product for K = 4, 8: the 32 lanes of a row in four groups of
// eight registers, each group's eight chains advancing side by side; the
// groups are then folded as the shuffles at offsets 16 and 8 fold them
// ((lanes l + 16 into l, then l + 8 into l), and the last eight lanes by the
// offsets 4, 2, 1. Lanes without items hold +0.0, as on the device.
template <int K>
__attribute__((target("avx2,fma,f16c"))) void coarse_gemv_simd(int64_t first, int64_t last, int m,
                                                               const float* ainv, const float* g, float* out) {
    using C = columns<K>;
    using reg = typename C::reg;
    for (int64_t row = first; row < last; ++row) {
        const float* a = ainv + row * m;
        reg lanes[4][8];
        for (int group = 0; group < 4; ++group) {
            reg* acc = lanes[group];
            for (int l = 0; l < 8; ++l) acc[l] = C::zero();
            for (int64_t j0 = 8 * group; j0 < m; j0 += 32)
                for (int l = 0; l < 8; ++l)
                    if (j0 + l < m) acc[l] = C::fma(C::splat(a[j0 + l]), C::load(g + (j0 + l) * K), acc[l]);
        }
        reg acc[8];
        for (int l = 0; l < 8; ++l) {
            const reg low = C::add(lanes[0][l], lanes[2][l]);    // offset 16: lanes 0-15
            const reg high = C::add(lanes[1][l], lanes[3][l]);
            acc[l] = C::add(low, high);                           // offset 8: lanes 0-7
        }
        for (int offset = 4; offset > 0; offset /= 2)
            for (int l = 0; l < offset; ++l) acc[l] = C::add(acc[l], acc[l + offset]);
        C::store(out + row * K, acc[0]);
    }
}
#endif

template <int K>
void coarse_gemv_host(const simt::block_range& r, int m, const float* ainv, const float* g, float* out) {
    const auto [first, last] = rows_of(r, kWarpRowLanes, m);
#ifdef VC_SIMD
    if constexpr (K == 4 || K == 8)
        if (simt::host_simd()) {
            coarse_gemv_simd<K>(first, last, m, ainv, g, out);
            return;
        }
#endif
    for (int64_t row = first; row < last; ++row) {
        const float* a = ainv + row * m;
        float acc[K];
        lane_tree<K, kWarpRowLanes>(
            0, m, [&](int64_t j) { return std::pair<float, const float*>(a[j], g + static_cast<size_t>(j) * K); },
            acc);
        for (int c = 0; c < K; ++c) out[row * K + c] = acc[c];
    }
}

// The plain kernels, as loops without the per-thread dispatch.
template <int K>
void jacobi_zero_host(const simt::block_range& r, uint64_t count, const float* dinv, const float* g, float scale,
                      float* out) {
    const auto [first, last] = rows_of(r, 1, static_cast<int64_t>(count));
    int64_t t = first;
    for (; t < last && t % K != 0; ++t) out[t] = (scale * dinv[t / K]) * g[t];
#ifdef VC_SIMD
    if constexpr (K == 4 || K == 8)
        if (streams<K>(out, static_cast<int64_t>(count / K))) {
            for (; t + K <= last; t += K) {  // whole rows streamed, four products at a time
                const __m128 s = _mm_set1_ps(scale * dinv[t / K]);
                for (int c = 0; c < K; c += 4) _mm_stream_ps(out + t + c, _mm_mul_ps(s, _mm_loadu_ps(g + t + c)));
            }
            _mm_sfence();
        }
#endif
    for (; t + K <= last; t += K) {  // whole rows: one scaling per row, K products that vectorise
        const float s = scale * dinv[t / K];
        for (int c = 0; c < K; ++c) out[t + c] = s * g[t + c];
    }
    for (; t < last; ++t) out[t] = (scale * dinv[t / K]) * g[t];
}

#ifdef VC_SIMD
// The K = 4, 8 prolongation with a loop over each row's entries: a row's K
// chains in one register, then its correction added to the row of fine as
// the kernel adds it.
template <int K>
__attribute__((target("avx2,fma,f16c"))) void prolongate_rows_simd(int64_t first, int64_t last,
                                                                  const int* p_row_ptr, const int* p_col_idx,
                                                                  const float* p_values, const float* coarse,
                                                                  float* fine) {
    using C = columns<K>;
    for (int64_t row = first; row < last; ++row) {
        auto acc = C::zero();
        for (int q = p_row_ptr[row]; q < p_row_ptr[row + 1]; ++q)
            acc = C::fma(C::splat(p_values[q]), C::load(coarse + static_cast<size_t>(p_col_idx[q]) * K), acc);
        C::store(fine + row * K, C::add(acc, C::load(fine + row * K)));
    }
}

// The prolongation of rows from `first` on: each row's chain (K columns in
// one register) takes F steps, blended (items past the row's end leave it
// unchanged; they are the next rows', with valid columns), then a plain loop
// over any items past F. With F the same for every row the step loop's exit
// is predicted; a loop whose exit depends on each row's length (a few
// entries) mispredicts about once per row, which costs more than the extra
// steps. Returns the first row not done: rows whose F items would read past
// the arrays are left to the caller.
template <int K, int F>
__attribute__((target("avx2,fma,f16c"))) int64_t prolongate_steps_simd(int64_t first, int64_t last, int64_t total,
                                                                       const int* p_row_ptr, const int* p_col_idx,
                                                                       const float* p_values, const float* coarse,
                                                                       float* fine) {
    int64_t row = first;
    for (; row < last; ++row) {
        const int64_t begin = p_row_ptr[row];
        const int64_t end = p_row_ptr[row + 1];
        if (begin + F > total) break;
        const int count = static_cast<int>(end - begin);
        if constexpr (K == 1) {
            __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 8
            for (int s = 0; s < F; ++s) {
                const __m128 x = _mm_load_ss(coarse + static_cast<uint32_t>(p_col_idx[begin + s]));
                const __m128 step = _mm_fmadd_ss(_mm_load_ss(p_values + begin + s), x, acc);
                acc = _mm_blendv_ps(acc, step, _mm_castsi128_ps(_mm_cvtsi32_si128(s - count)));  // s < count
            }
            for (int64_t q = begin + F; q < end; ++q)
                acc = _mm_fmadd_ss(_mm_load_ss(p_values + q), _mm_load_ss(coarse + p_col_idx[q]), acc);
            fine[row] = _mm_cvtss_f32(acc) + fine[row];
        } else {
            using C = columns<K>;
            auto acc = C::zero();
#pragma GCC unroll 8
            for (int s = 0; s < F; ++s) {
                const auto x = C::load(coarse + static_cast<size_t>(static_cast<uint32_t>(p_col_idx[begin + s])) * K);
                acc = C::keep(acc, C::fma(C::splat(p_values[begin + s]), x, acc), s - count);
            }
            for (int64_t q = begin + F; q < end; ++q)
                acc = C::fma(C::splat(p_values[q]), C::load(coarse + static_cast<size_t>(p_col_idx[q]) * K), acc);
            C::store(fine + row * K, C::add(acc, C::load(fine + row * K)));
        }
    }
    return row;
}

// F for the rows [first, last): one more than their mean length, rounded up
// (measured on smoothed prolongators of 3-4 entries per row: fewer steps
// leave too many rows to the mispredicted loop, more add steps that do
// nothing), at most 8.
template <int K>
__attribute__((target("avx2,fma,f16c"))) int64_t prolongate_steps_rows(int64_t first, int64_t last,
                                                                       const int* p_row_ptr, const int* p_col_idx,
                                                                       const float* p_values, const float* coarse,
                                                                       float* fine, int64_t total) {
    if (first >= last) return last;
    const int64_t rows = last - first;
    const int64_t mean_up = (p_row_ptr[last] - p_row_ptr[first] + rows - 1) / rows;
    const auto run = [&](auto steps) __attribute__((target("avx2,fma,f16c"))) {
        return prolongate_steps_simd<K, decltype(steps)::value>(first, last, total, p_row_ptr, p_col_idx, p_values,
                                                                 coarse, fine);
    };
    switch (mean_up < 7 ? mean_up + 1 : 8) {
        case 1: return run(std::integral_constant<int, 1>{});
        case 2: return run(std::integral_constant<int, 2>{});
        case 3: return run(std::integral_constant<int, 3>{});
        case 4: return run(std::integral_constant<int, 4>{});
        case 5: return run(std::integral_constant<int, 5>{});
        case 6: return run(std::integral_constant<int, 6>{});
        case 7: return run(std::integral_constant<int, 7>{});
        default: return run(std::integral_constant<int, 8>{});
    }
}
#endif

template <int K>
void prolongate_host(const simt::block_range& r, int n, const int* p_row_ptr, const int* p_col_idx,
                     const float* p_values, const float* coarse, float* fine) {
    auto [first, last] = rows_of(r, 1, n);
#ifdef VC_SIMD
    // Fixed steps row by row (eight rows side by side with gathered entries
    // ran slower than the plain loop on the processors measured), then the
    // rows at the arrays' end as plain loops.
    if constexpr (K == 1 || K == 4 || K == 8)
        if (simt::host_simd()) {
            first = prolongate_steps_rows<K>(first, last, p_row_ptr, p_col_idx, p_values, coarse, fine, p_row_ptr[n]);
            if constexpr (K != 1) {
                prolongate_rows_simd<K>(first, last, p_row_ptr, p_col_idx, p_values, coarse, fine);
                return;
            }
        }
#endif
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, 1>(row, p_row_ptr, p_col_idx, p_values, coarse, acc);
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            fine[e] = acc[c] + fine[e];
        }
    }
}

}  // namespace

#define VC_HOST_BODIES(K)                                                                    \
    SIMT_REGISTER_HOST_BODY((vc_jacobi_zero_kernel<K>), (jacobi_zero_host<K>));              \
    SIMT_REGISTER_HOST_BODY((vc_prolongate_kernel<K>), (prolongate_host<K>));                \
    SIMT_REGISTER_HOST_BODY((vc_restrict_kernel<K>), (restrict_host<K>));                    \
    SIMT_REGISTER_HOST_BODY((vc_coarse_gemv_kernel<K>), (coarse_gemv_host<K>));              \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 4>), (cheby_step_host<K, 4>));          \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 8>), (cheby_step_host<K, 8>));          \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 16>), (cheby_step_host<K, 16>));        \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 32>), (cheby_step_host<K, 32>));        \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 4>), (residual_host<K, 4>));              \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 8>), (residual_host<K, 8>));              \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 16>), (residual_host<K, 16>));            \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 32>), (residual_host<K, 32>))

VC_HOST_BODIES(1);
VC_HOST_BODIES(2);
VC_HOST_BODIES(4);
VC_HOST_BODIES(8);
