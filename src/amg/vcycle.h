// NativeVCycle: an algebraic-multigrid hierarchy in device memory (level
// matrices as IEEE halves with one float32 scale per row, smoother scalings,
// prolongators and restrictions, the dense inverse of the coarsest matrix)
// and its application as a V-cycle with Chebyshev smoothing, on one vector or
// on a row-major block of k in {1, 2, 4, 8} vectors.
//
// Construction (all on the calling thread, legacy default stream, synchronous):
// optionally set_smoother, add_level from the finest level down, set_coarse,
// finalize. The V-cycle then runs on the stream it is given, with no
// allocation, synchronisation or copy (apart from the one-time growth of the
// block buffers in apply_block), so it can be captured into a CUDA graph.
#pragma once

#include <cstdint>
#include <vector>

#include "device/runtime_api.h"
#include "module/conventions.h"

namespace stimfield {

struct VCycleLevel;  // one non-coarsest level; defined with the kernels

class NativeVCycle {
public:
    // Empty hierarchy, degree 1 with lower ratio 4, a new instance serial.
    NativeVCycle();
    ~NativeVCycle();
    NativeVCycle(const NativeVCycle&) = delete;
    NativeVCycle& operator=(const NativeVCycle&) = delete;
    NativeVCycle(NativeVCycle&&) = delete;
    NativeVCycle& operator=(NativeVCycle&&) = delete;

    // Chebyshev degree 1..8 and the lower end of the smoothing interval as a
    // divisor (> 1) of the upper end 1. Only before the first add_level.
    void set_smoother(int degree, float lower_ratio);

    // Appends one non-coarsest level: an n x n CSR matrix of nnz values, its
    // smoother scaling dinv (n), the prolongator P (n x nc, pnnz nonzeros)
    // and its transpose R. Every array is copied; the values are packed to
    // halves with per-row scales.
    void add_level(int n, int nnz, int nc, int pnnz, const int* row_ptr, const int* col_idx, const float* values,
                   const float* dinv, const int* p_row_ptr, const int* p_col_idx, const float* p_values,
                   const int* r_row_ptr, const int* r_col_idx, const float* r_values);

    // The row-major m x m inverse of the coarsest matrix (copied); replaces
    // an earlier one.
    void set_coarse(int m, const float* ainv);

    // Checks that the levels chain (each nc is the next level's n, the last
    // one's is the coarse size) and allows apply.
    void finalize();

    // One V-cycle with zero initial guess: x = M^-1 b, b and x of n floats.
    // x is written only by the last kernel; every launch goes to stream.
    void apply(int n, const float* b, float* x, cudaStream_t stream);

    // One V-cycle on k columns of row-major (n, k) operands, k in {1, 2, 4, 8};
    // grows the block buffers first when k exceeds block_width().
    void apply_block(int n, int k, const float* b, float* x, cudaStream_t stream);

    // Makes the block work buffers hold at least k columns. Growth releases
    // and replaces them, so graphs recorded with the old buffers go stale.
    void ensure_block_buffers(int k);

    int n_levels() const;
    // Rows of level i (0 = finest), and of the dense coarse level.
    int level_rows(int i) const;
    int coarse_n() const { return coarse_n_; }
    // Rows of the operand apply expects: the finest level's, or coarse_n()
    // for a hierarchy without levels.
    int rows() const;
    // Lanes per matrix row in level i's sparse products: 4, 8, 16 or 32.
    int threads_per_row(int i) const;

    // Process-unique, drawn at construction (the first object gets 1).
    int instance_serial() const { return serial_; }
    // Columns the block buffers hold; 0 when none are allocated.
    int block_width() const { return block_width_; }
    // Changes whenever the block buffers are released for replacement (also
    // by a growth that failed): launches recorded under an earlier value refer
    // to released buffers.
    uint64_t block_generation() const { return block_generation_; }
    bool finalized() const { return finalized_; }

    // Smoother settings; alpha, beta, gamma hold degree() - 1 used entries.
    int degree() const { return degree_; }
    float inv_theta() const { return inv_theta_; }
    const float* cheb_alpha() const { return cheb_alpha_; }
    const float* cheb_beta() const { return cheb_beta_; }
    const float* cheb_gamma() const { return cheb_gamma_; }

private:
    // One cycle of width K (K = 1 uses the single-vector work buffers).
    template <int K>
    void cycle(const float* b, float* x, cudaStream_t stream);
    template <int K>
    void presmooth(const VCycleLevel& level, const float* g, cudaStream_t stream) const;
    template <int K>
    float* postsmooth(const VCycleLevel& level, const float* g, float* last, cudaStream_t stream) const;

    std::vector<VCycleLevel> levels_;
    float inv_theta_ = 0.0f;
    float cheb_alpha_[8] = {};
    float cheb_beta_[8] = {};
    float cheb_gamma_[8] = {};
    int degree_ = 1;
    int coarse_n_ = 0;
    device_buffer<float> ainv_;
    device_buffer<float> coarse_b_, coarse_x_;
    device_buffer<float> coarse_bk_, coarse_xk_;
    int block_width_ = 0;
    uint64_t block_generation_ = 0;
    int serial_ = 0;
    bool finalized_ = false;
};

}  // namespace stimfield
