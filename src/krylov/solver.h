// PcgAmgSolver: mixed-precision preconditioned conjugate gradients for one
// float64 CSR matrix, with a float32 AMG V-cycle (NativeVCycle) as the
// preconditioner, for one right-hand side or k in {1, 2, 4, 8} in lockstep.
//
// The object owns a copy of the matrix, every work vector, the pinned slots
// the host reads residual norms from, a private non-blocking solve stream, the
// event that joins the caller's stream into it, and two caches of captured
// iteration graphs (single and block). A solve joins the caller's stream, runs
// on the solve stream, replays its iteration as one graph launch from the
// second iteration on, and synchronises the solve stream before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "amg/vcycle.h"
#include "module/conventions.h"

namespace stimfield {

class PcgAmgSolver {
public:
    struct single_result {
        int iterations;
        double relative_residual;
    };
    struct block_result {
        int iterations;                        // when every column had met the tolerance, or max_iters
        std::vector<double> relative_residuals;  // per column, at its freeze or after the last iteration
        std::vector<int> column_iterations;      // first iteration meeting the tolerance, or max_iters
    };

    // Copies the matrix (synchronous copies on the default stream).
    PcgAmgSolver(array_ref<const int, 1> row_ptr, array_ref<const int, 1> col_idx, array_ref<const double, 1> values);
    PcgAmgSolver(const PcgAmgSolver&) = delete;
    PcgAmgSolver& operator=(const PcgAmgSolver&) = delete;

    // Replaces the matrix values, ordered on the caller's stream.
    void update_values(array_ref<const double, 1> values, cudaStream_t stream);

    single_result solve_mixed(NativeVCycle& preconditioner, array_ref<const double, 1> b, array_ref<double, 1> x,
                              double tolerance, int max_iters, cudaStream_t stream,
                              std::optional<array_ref<const double, 1>> x0);

    block_result solve_mixed_block(NativeVCycle& preconditioner, array_ref<const double, 2> B,
                                   array_ref<double, 2> X, double tolerance, int max_iters, cudaStream_t stream,
                                   std::optional<array_ref<const double, 2>> X0);

private:
    // What a cached graph was recorded with. The block cache also records the
    // generation of the preconditioner's block buffers (a wider block V-cycle
    // from another solver sharing the preconditioner replaces those buffers,
    // and a graph recorded before must not be replayed) and the bits of the
    // tolerance, which the recorded convergence marks carry as a value.
    struct graph_key {
        const NativeVCycle* preconditioner = nullptr;
        int serial = 0;
        int width = 0;
        uint64_t block_generation = 0;
        uint64_t tolerance_bits = 0;
        bool operator==(const graph_key&) const = default;
    };
    struct graph_cache {
        graph_owner graph;
        graph_key key;
        bool capture_disabled = false;
    };

    // Runs iteration `it` of a solve: directly, as a replay of the cached
    // graph, or by capturing it into the cache and launching that.
    template <class Iterate>
    void run_iteration(graph_cache& cache, const graph_key& key, int it, Iterate&& iterate);
    void iterate_single(NativeVCycle& preconditioner);
    void iterate_block(NativeVCycle& preconditioner, int k, double tolerance);
    // The solves after argument validation; k is the block's width (9 for any past 8).
    single_result run_single_solve(NativeVCycle& preconditioner, array_ref<const double, 1> b, array_ref<double, 1> x,
                                   double tolerance, int max_iters, cudaStream_t stream,
                                   std::optional<array_ref<const double, 1>> x0);
    block_result run_block_solve(NativeVCycle& preconditioner, int k, array_ref<const double, 2> B,
                                 array_ref<double, 2> X, double tolerance, int max_iters, cudaStream_t stream,
                                 std::optional<array_ref<const double, 2>> X0);
    // ||v|| of an n-vector through the rr slot and the pinned norm slot.
    double device_norm(const double* v, const char* what);
    void grow_block_buffers(int k);

    // Declaration order is construction order; release runs in reverse.
    int n_;
    int nnz_;
    device_buffer<int> row_ptr_;
    device_buffer<int> col_idx_;
    device_buffer<double> values_;
    device_buffer<double> r_, p_, ap_, x_int_;
    device_buffer<float> rf_, zf_;
    device_buffer<double> scalars_;
    device_buffer<double> partials_;
    pinned_buffer norm_;
    stream_owner stream_;
    event_owner join_;
    graph_cache single_cache_;
    int block_capacity_ = 0;
    device_buffer<double> R_blk_, P_blk_, AP_blk_, X_int_blk_;
    device_buffer<float> RF_blk_, ZF_blk_;
    device_buffer<double> scalars_blk_;
    device_buffer<double> partials_blk_;
    pinned_buffer norms_blk_;
    graph_cache block_cache_;
};

}  // namespace stimfield
