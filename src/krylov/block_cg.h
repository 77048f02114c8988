// Device kernels of the conjugate-gradient solves and their host launchers.
//
// Block operands are row-major (n, k); per-column scalars are arrays of k
// doubles. Every launcher enqueues on `stream` and returns without
// synchronising or examining the launch status. Launchers that take k accept
// 1, 2, 4 or 8 and otherwise throw std::invalid_argument before enqueuing.
//
// Reductions use a fixed assignment of rows to threads (a function of n only)
// and a fixed summation tree, and every column of a width-k operation performs
// the width-1 operation sequence on that column: repeated solves are bitwise
// equal, and block results equal single results column by column.
#pragma once

#include <cstdint>

#include "device/runtime_api.h"

namespace stimfield {

// Rows covered by one partial sum: 256 threads of up to 8 rows each.
constexpr int kBcgRowsPerPartial = 2048;

// Number of per-column partial sums of an n-row reduction.
inline int bcg_partials_count(int n) { return n > 0 ? (n + kBcgRowsPerPartial - 1) >> 11 : 0; }

// Throws std::invalid_argument unless k is 1, 2, 4 or 8.
void bcg_check_width(int k);

// Y = A X.
void bcg_spmv(int n, int k, const int* row_ptr, const int* col_idx, const double* values, const double* X,
              double* Y, cudaStream_t stream);
// out[c] = A[:, c] . B[:, c].
void bcg_dot(int n, int k, const double* A, const double* B, double* partials, double* out, cudaStream_t stream);
// out[c] = A[:, c] . A[:, c].
void bcg_norm2(int n, int k, const double* A, double* partials, double* out, cudaStream_t stream);
// out[c] = R[:, c] . double(ZF[:, c]).
void bcg_rho(int n, int k, const float* ZF, const double* R, double* partials, double* out, cudaStream_t stream);
// alpha = rho / pap (0 for a frozen column), neg_alpha = -alpha. frozen may be null.
void bcg_alpha(int k, const double* rho, const double* pap, const double* frozen, double* alpha,
               double* neg_alpha, cudaStream_t stream);
// X += alpha P, R -= alpha AP, RF = float(R), rr = R . R.
void bcg_update_xr(int n, int k, const double* alpha, const double* neg_alpha, const double* P, const double* AP,
                   double* X, double* R, float* RF, double* partials, double* rr, cudaStream_t stream);
// converged[c] = 1 when sqrt(rr[c]) / sqrt(ref[c]) <= tolerance, else 0.
void bcg_mark_converged(int k, const double* rr, const double* ref, double tolerance, double* converged,
                        cudaStream_t stream);
// q = R . double(ZF); beta = q / rho (0 for a frozen column); rho = q. frozen may be null.
void bcg_beta(int n, int k, const float* ZF, const double* R, const double* frozen, double* partials, double* rho,
              double* beta, cudaStream_t stream);
// P = fma(beta, P, double(ZF)).
void bcg_update_p(int n, int k, const double* beta, const float* ZF, double* P, cudaStream_t stream);

// Elementwise over count values (n for a vector, n * k for a block).
void bcg_d2f(int64_t count, const double* src, float* dst, cudaStream_t stream);
void bcg_f2d(int64_t count, const float* src, double* dst, cudaStream_t stream);
// R = B - AX.
void bcg_residual(int64_t count, const double* B, const double* AX, double* R, cudaStream_t stream);

}  // namespace stimfield
