/*
 * Runs mixed-precision preconditioned CG on the device for one right-hand side or a block of k,
 * with the preconditioner working in float32 and every other vector in float64. The constructor
 * validates the extents, copies the matrix and allocates every single-solve buffer. Each solve
 * first makes its private stream wait on the caller's stream. It then computes reference norms,
 * builds the initial residual, preconditioned residual and search direction, and loops over
 * iterations through run_iteration. run_iteration runs iteration 1 directly and, from iteration 2,
 * captures the iteration into a graph once and replays it. After each iteration the host
 * synchronises and reads squared residual norms from pinned memory to decide whether to stop.
 */
#include "krylov/solver.h"

#include <bit>
#include <climits>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "krylov/block_cg.h"

namespace stimfield {

namespace {

constexpr const char* kTag = "solver";

// Scalar slots of the single solve.
enum single_slot { kRho = 0, kPap, kAlpha, kNegAlpha, kRr, kBeta, kSingleSlots };
// Scalar slots of the block solve, k entries each.
enum block_slot { bRho = 0, bPap, bAlpha, bNegAlpha, bRr, bBeta, bRefNorm2, bConverged, kBlockSlots };

// Extents as int32; a length that does not fit comes out negative.
int as_int32(int64_t v) { return v > INT_MAX ? -1 : static_cast<int>(v); }

// row_ptr holds n+1 offsets, so n is its length minus one: 4 entries give n = 3. An empty row_ptr
// gives -1, and a length past INT_MAX + 1 maps to -1 in as_int32, so both are rejected here.
int checked_rows(array_ref<const int, 1> row_ptr) {
    if (as_int32(row_ptr.shape[0] - 1) < 1) throw std::invalid_argument("PcgAmgSolver: n must be positive");
    return static_cast<int>(row_ptr.shape[0] - 1);
}

// The copy reads nnz column indices: a shorter array would be read past its end.
int checked_nnz(array_ref<const int, 1> col_idx, array_ref<const double, 1> values) {
    // nnz comes from the values length alone. A col_idx longer than that is accepted and only its
    // first nnz entries are copied; a values length past INT_MAX turns negative and is rejected.
    const int nnz = as_int32(values.shape[0]);
    if (nnz < 0) throw std::invalid_argument("PcgAmgSolver: nnz must not be negative");
    if (col_idx.shape[0] < nnz) throw std::invalid_argument("PcgAmgSolver: col_idx must have nnz entries");
    return nnz;
}

// Leaves no work of a failed solve queued on the solve stream: that work may
// read caller arrays, which the caller is free to release once the call has
// returned. Also closes a capture left open by an exception.
class drain_on_throw {
public:
    // Stores the number of exceptions already in flight, so the destructor synchronises only when
    // this scope is left by a new throw. A normal return never waits here.
    explicit drain_on_throw(cudaStream_t s) : stream_(s), uncaught_(std::uncaught_exceptions()) {}
    ~drain_on_throw() {
        // The status is discarded because the destructor runs during unwinding and must not throw.
        // The original exception keeps propagating.
        if (std::uncaught_exceptions() > uncaught_) (void)cudaStreamSynchronize(stream_);
    }
    drain_on_throw(const drain_on_throw&) = delete;
    drain_on_throw& operator=(const drain_on_throw&) = delete;

private:
    cudaStream_t stream_;
    int uncaught_;
};

}  // namespace

// n_ and nnz_ are validated in the initialiser list, before any device memory is requested.
PcgAmgSolver::PcgAmgSolver(array_ref<const int, 1> row_ptr, array_ref<const int, 1> col_idx,
                           array_ref<const double, 1> values)
    : n_(checked_rows(row_ptr)), nnz_(checked_nnz(col_idx, values)) {
    // Acquired in declaration order; on a failure the members acquired so far
    // are released as the exception leaves.
    report_once([&] {
        // Copies n+1 row offsets but only nnz column indices and values, matching the sizes
        // checked above.
        row_ptr_ = copy_of(row_ptr.data, size_t(n_) + 1, kTag, "row_ptr", "row_ptr");
        col_idx_ = copy_of(col_idx.data, size_t(nnz_), kTag, "col_idx", "col_idx");
        values_ = copy_of(values.data, size_t(nnz_), kTag, "values", "values");
        r_ = device_buffer<double>(size_t(n_), kTag, "r");
        p_ = device_buffer<double>(size_t(n_), kTag, "p");
        ap_ = device_buffer<double>(size_t(n_), kTag, "ap");
        x_int_ = device_buffer<double>(size_t(n_), kTag, "x_int");
        rf_ = device_buffer<float>(size_t(n_), kTag, "rf");
        zf_ = device_buffer<float>(size_t(n_), kTag, "zf");
        scalars_ = device_buffer<double>(kSingleSlots, kTag, "scalars");
        // One partials area serves every reduction of the single solve. Reuse is possible because
        // all reductions are queued in order on the one solve stream.
        partials_ = device_buffer<double>(size_t(bcg_partials_count(n_)), kTag, "partials");
        norm_ = pinned_buffer(1, kTag, "norm");
        // A non-blocking stream does not synchronise implicitly with the legacy default stream, so
        // the solve depends on other work only through the join event.
        stream_ = stream_owner(cudaStreamNonBlocking, kTag, "create(solve_stream)");
        join_ = event_owner(cudaEventDisableTiming, kTag, "create(join_event)");
    });
}

void PcgAmgSolver::update_values(array_ref<const double, 1> values, cudaStream_t stream) {
    // The length must match nnz exactly, because the copy overwrites the whole values_ buffer in
    // place.
    if (values.shape[0] != nnz_) throw std::invalid_argument("values must have one entry per nonzero");
    report_once([&] {
        // values_ keeps its address, so cached graphs that read it see the new values without
        // being re-recorded. The copy runs on the caller's stream; a later solve on that stream
        // waits for it through the join event.
        check_cuda(cudaMemcpyAsync(values_.get(), values.data, size_t(nnz_) * sizeof(double),
                                   cudaMemcpyDeviceToDevice, stream),
                   kTag, "copy(values)");
    });
}

template <class Iterate>
void PcgAmgSolver::run_iteration(graph_cache& cache, const graph_key& key, int it, Iterate&& iterate) {
    const cudaStream_t s = stream_.get();
    // A capture that failed in an earlier solve is retried at the start of each new solve.
    if (it == 1) cache.capture_disabled = false;
    if (cache.graph) {
        // The first iteration always runs directly; it may grow buffers that a
        // graph would have to point at.
        if (it > 1 && cache.key == key) {
            check_cuda(cudaGraphLaunch(cache.graph.exec(), s), kTag, "graph_launch");
            return;
        }
        // A cached graph whose key no longer matches is dropped, so a capture later in this solve
        // can record a fresh one.
        if (!(cache.key == key)) cache.graph.reset();
    }
    // Example with a fresh cache and max_iters 5: iteration 1 runs directly, iteration 2 is
    // captured and launched, and iterations 3 to 5 replay that graph.
    if (it == 1 || cache.capture_disabled || cache.graph) {
        iterate();
        return;
    }
    // A failed capture is no error: the failure (of a capture call, or of a
    // launch the capture refused) is dropped from the last error, which the
    // previous iteration's check left clear, and the iteration runs directly.
    auto run_directly = [&] {
        (void)cudaGetLastError();
        cache.capture_disabled = true;
        iterate();
    };
    // A capture that cannot begin records nothing.
    if (cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
        run_directly();
        return;
    }
    cudaGraph_t graph = nullptr;
    // Work queued during capture is only recorded, not executed. Work that throws here ends the
    // capture and destroys any partial graph before rethrowing, so the stream is not left
    // capturing.
    try {
        iterate();
    } catch (...) {
        (void)cudaStreamEndCapture(s, &graph);
        if (graph) (void)cudaGraphDestroy(graph);
        throw;
    }
    const cudaError_t ended = cudaStreamEndCapture(s, &graph);
    if (ended != cudaSuccess || graph == nullptr) {
        if (graph) (void)cudaGraphDestroy(graph);
        // The direct iteration below must not be recorded by a capture that
        // the failed call left open.
        cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
        if (cudaStreamIsCapturing(s, &status) == cudaSuccess && status != cudaStreamCaptureStatusNone) {
            cudaGraph_t leftover = nullptr;
            (void)cudaStreamEndCapture(s, &leftover);
            if (leftover) (void)cudaGraphDestroy(leftover);
        }
        run_directly();
        return;
    }
    cudaGraphExec_t exec = nullptr;
    if (cudaGraphInstantiate(&exec, graph, 0) != cudaSuccess) {
        (void)cudaGraphDestroy(graph);
        run_directly();
        return;
    }
    // The captured iteration has not executed yet, so this graph must be launched once for
    // iteration `it` to actually take place.
    cache.graph.adopt(graph, exec);
    cache.key = key;
    check_cuda(cudaGraphLaunch(exec, s), kTag, "graph_launch_first");
}

// Queues the squared norm into the kRr slot, copies it to pinned memory and blocks until it
// arrives. Because it reuses kRr and partials_, it is called only before the iteration loop
// starts.
double PcgAmgSolver::device_norm(const double* v, const char* what) {
    const cudaStream_t s = stream_.get();
    double* rr = scalars_.get() + kRr;
    bcg_norm2(n_, 1, v, partials_.get(), rr, s);
    // The host reads what this launch writes: a failed launch must not pass as a stale norm.
    check_cuda(cudaGetLastError(), kTag, what);
    check_cuda(cudaMemcpyAsync(norm_.get(), rr, sizeof(double), cudaMemcpyDeviceToHost, s), kTag, what);
    check_cuda(cudaStreamSynchronize(s), kTag, what);
    return std::sqrt(norm_.get()[0]);
}

// ---------------------------------------------------------------------------
// Single right-hand side
// ---------------------------------------------------------------------------

void PcgAmgSolver::iterate_single(NativeVCycle& preconditioner) {
    // One preconditioned CG step entirely on the device, in this order: A·p into ap_, the p·Ap dot
    // product, alpha from the rho and pAp slots, then the x and r update. That update also writes
    // the float copy of r and the squared norm of r into kRr. Next come the preconditioner on the
    // float residual, beta with a new rho, and finally the new p. The nullptr arguments mean no
    // per-column freezing; the host loop decides when to stop.
    const cudaStream_t s = stream_.get();
    double* sc = scalars_.get();
    bcg_spmv(n_, 1, row_ptr_.get(), col_idx_.get(), values_.get(), p_.get(), ap_.get(), s);
    bcg_dot(n_, 1, p_.get(), ap_.get(), partials_.get(), sc + kPap, s);
    bcg_alpha(1, sc + kRho, sc + kPap, nullptr, sc + kAlpha, sc + kNegAlpha, s);
    bcg_update_xr(n_, 1, sc + kAlpha, sc + kNegAlpha, p_.get(), ap_.get(), x_int_.get(), r_.get(), rf_.get(),
                  partials_.get(), sc + kRr, s);
    // Queued inside the iteration, so every graph replay refreshes the pinned norm. The host reads
    // it only after synchronising the stream.
    check_cuda(cudaMemcpyAsync(norm_.get(), sc + kRr, sizeof(double), cudaMemcpyDeviceToHost, s), kTag, "copy(norm)");
    preconditioner.apply(n_, rf_.get(), zf_.get(), s);
    bcg_beta(n_, 1, zf_.get(), r_.get(), nullptr, partials_.get(), sc + kRho, sc + kBeta, s);
    bcg_update_p(n_, 1, sc + kBeta, zf_.get(), p_.get(), s);
}

PcgAmgSolver::single_result PcgAmgSolver::solve_mixed(NativeVCycle& preconditioner, array_ref<const double, 1> b,
                                                      array_ref<double, 1> x, double tolerance, int max_iters,
                                                      cudaStream_t stream,
                                                      std::optional<array_ref<const double, 1>> x0) {
    if (b.shape[0] != n_ || x.shape[0] != n_ || (x0 && x0->shape[0] != n_))
        throw std::invalid_argument("b, x and x0 must have one entry per row");
    if (max_iters < 1) throw std::invalid_argument("solve_mixed: max_iters must be > 0");
    // Only the argument checks above run outside report_once.
    return report_once([&] { return run_single_solve(preconditioner, b, x, tolerance, max_iters, stream, x0); });
}

PcgAmgSolver::single_result PcgAmgSolver::run_single_solve(NativeVCycle& preconditioner,
                                                           array_ref<const double, 1> b, array_ref<double, 1> x,
                                                           double tolerance, int max_iters, cudaStream_t stream,
                                                           std::optional<array_ref<const double, 1>> x0) {
    const cudaStream_t s = stream_.get();
    const size_t bytes = size_t(n_) * sizeof(double);
    // Recording on the caller's stream and waiting on the solve stream orders the solve after
    // everything the caller queued earlier, such as writing b or update_values.
    check_cuda(cudaEventRecord(join_.get(), stream), kTag, "graph:record_in");
    check_cuda(cudaStreamWaitEvent(s, join_.get(), 0), kTag, "graph:wait_in");
    // The drain guard is declared after the join, so any later throw waits for work already queued
    // on the solve stream.
    drain_on_throw drain(s);

    const double bnorm = device_norm(b.data, "setup:norm(b)");
    // A zero b has the exact solution x = 0. Returning here also avoids dividing by a zero norm
    // below.
    if (bnorm == 0.0) {
        check_cuda(cudaMemsetAsync(x.data, 0, bytes, s), kTag, "memset(x_out)");
        check_cuda(cudaStreamSynchronize(s), kTag, "sync(x_out0)");
        return {0, 0.0};
    }
    if (x0) {
        check_cuda(cudaMemcpyAsync(x_int_.get(), x0->data, bytes, cudaMemcpyDeviceToDevice, s), kTag,
                   "copy(x0,x_int)");
        // ap_ serves as scratch for A·x0, giving r = b − A·x0. Example: with ||b|| = 2, ||r0|| =
        // 1e-9 and tolerance 1e-8, rel0 is 5e-10 and the call returns {0, 5e-10}.
        bcg_spmv(n_, 1, row_ptr_.get(), col_idx_.get(), values_.get(), x_int_.get(), ap_.get(), s);
        bcg_residual(n_, b.data, ap_.get(), r_.get(), s);
        const double rel0 = device_norm(r_.get(), "setup:norm(r0)") / bnorm;
        if (rel0 <= tolerance) {
            check_cuda(cudaMemcpyAsync(x.data, x_int_.get(), bytes, cudaMemcpyDeviceToDevice, s), kTag,
                       "copy(x_int,x)");
            check_cuda(cudaStreamSynchronize(s), kTag, "sync(x_out)");
            return {0, rel0};
        }
    } else {
        // Without x0 the start is x = 0, so the residual is b itself.
        check_cuda(cudaMemsetAsync(x_int_.get(), 0, bytes, s), kTag, "memset(x_int)");
        check_cuda(cudaMemcpyAsync(r_.get(), b.data, bytes, cudaMemcpyDeviceToDevice, s), kTag, "copy(b,r)");
    }
    // The setup sets rf = float(r), zf = M·rf, p = double(zf) and rho from zf and r. The first
    // iteration reads p and the rho slot, so all of this must come before the loop.
    bcg_d2f(n_, r_.get(), rf_.get(), s);
    preconditioner.apply(n_, rf_.get(), zf_.get(), s);
    bcg_f2d(n_, zf_.get(), p_.get(), s);
    bcg_rho(n_, 1, zf_.get(), r_.get(), partials_.get(), scalars_.get() + kRho, s);

    // The key ties the single cache to this preconditioner object and its serial. The width is 1
    // and the generation is 0, and tolerance is left out because iterate_single does not use it.
    const graph_key key{&preconditioner, preconditioner.instance_serial(), 1, 0};
    // If the tolerance is never met, the result reports max_iters and the residual of the last
    // iteration.
    int iterations = max_iters;
    double rel = 0.0;
    for (int it = 1; it <= max_iters; ++it) {
        run_iteration(single_cache_, key, it, [&] { iterate_single(preconditioner); });
        check_cuda(cudaStreamSynchronize(s), kTag, "sync(iter)");
        // A launch of the setup or of a direct iteration that failed would leave a stale norm.
        check_cuda(cudaGetLastError(), kTag, "sync(iter)");
        rel = std::sqrt(norm_.get()[0]) / bnorm;
        if (rel <= tolerance) {
            iterations = it;
            break;
        }
    }
    // x is written back even when the tolerance was not met.
    check_cuda(cudaMemcpyAsync(x.data, x_int_.get(), bytes, cudaMemcpyDeviceToDevice, s), kTag, "copy(x_int,x)");
    check_cuda(cudaStreamSynchronize(s), kTag, "sync(x_out)");
    return {iterations, rel};
}

// ---------------------------------------------------------------------------
// Block of k right-hand sides
// ---------------------------------------------------------------------------

void PcgAmgSolver::grow_block_buffers(int k) {
    // Graphs recorded with the old buffers must never be replayed, even by a
    // later call that comes back to the old width.
    block_cache_.graph.reset();
    // Capacity is zeroed before allocating. If an allocation throws, the next call sees capacity 0
    // and regrows every buffer, rather than trusting buffers of mixed sizes.
    block_capacity_ = 0;
    const size_t nk = size_t(n_) * size_t(k);
    R_blk_ = device_buffer<double>(nk, kTag, "R_blk");
    P_blk_ = device_buffer<double>(nk, kTag, "P_blk");
    AP_blk_ = device_buffer<double>(nk, kTag, "AP_blk");
    X_int_blk_ = device_buffer<double>(nk, kTag, "X_int_blk");
    RF_blk_ = device_buffer<float>(nk, kTag, "RF_blk");
    ZF_blk_ = device_buffer<float>(nk, kTag, "ZF_blk");
    scalars_blk_ = device_buffer<double>(size_t(kBlockSlots) * size_t(k), kTag, "scalars_blk");
    partials_blk_ = device_buffer<double>(size_t(k) * size_t(bcg_partials_count(n_)), kTag, "partials_blk");
    // Pinned slots 0..k−1 receive the per-iteration squared residuals, and slots k..2k−1 the
    // squared reference norms of B.
    norms_blk_ = pinned_buffer(2 * size_t(k), kTag, "norms_blk");
    // Buffers only grow. A later narrower block reuses them: after k = 8, a k = 2 solve lays its
    // slots out with stride 2 inside the larger area.
    block_capacity_ = k;
}

void PcgAmgSolver::iterate_block(NativeVCycle& preconditioner, int k, double tolerance) {
    const cudaStream_t s = stream_.get();
    double* sc = scalars_blk_.get();
    // Scalar slot i of column c sits at i·k + c. For example, with k = 4 the bRr slots start at
    // offset 16.
    auto slot = [&](int i) { return sc + size_t(i) * size_t(k); };
    double* partials = partials_blk_.get();
    bcg_spmv(n_, k, row_ptr_.get(), col_idx_.get(), values_.get(), P_blk_.get(), AP_blk_.get(), s);
    bcg_dot(n_, k, P_blk_.get(), AP_blk_.get(), partials, slot(bPap), s);
    bcg_alpha(k, slot(bRho), slot(bPap), slot(bConverged), slot(bAlpha), slot(bNegAlpha), s);
    bcg_update_xr(n_, k, slot(bAlpha), slot(bNegAlpha), P_blk_.get(), AP_blk_.get(), X_int_blk_.get(), R_blk_.get(),
                  RF_blk_.get(), partials, slot(bRr), s);
    // Marks columns whose residual meets the tolerance relative to their reference norm. bcg_alpha
    // and bcg_beta read these marks on the next pass, and the tolerance is recorded into the graph
    // as a value.
    bcg_mark_converged(k, slot(bRr), slot(bRefNorm2), tolerance, slot(bConverged), s);
    // Copies the k squared residuals into host slots 0..k−1 for the host loop to read after
    // synchronising.
    check_cuda(cudaMemcpyAsync(norms_blk_.get(), slot(bRr), size_t(k) * sizeof(double), cudaMemcpyDeviceToHost, s),
               kTag, "block:copy(norms)");
    preconditioner.apply_block(n_, k, RF_blk_.get(), ZF_blk_.get(), s);
    bcg_beta(n_, k, ZF_blk_.get(), R_blk_.get(), slot(bConverged), partials, slot(bRho), slot(bBeta), s);
    bcg_update_p(n_, k, slot(bBeta), ZF_blk_.get(), P_blk_.get(), s);
}

PcgAmgSolver::block_result PcgAmgSolver::solve_mixed_block(NativeVCycle& preconditioner,
                                                           array_ref<const double, 2> B, array_ref<double, 2> X,
                                                           double tolerance, int max_iters, cudaStream_t stream,
                                                           std::optional<array_ref<const double, 2>> X0) {
    if (B.shape[0] != n_ || X.shape[0] != n_ || B.shape[1] != X.shape[1] ||
        (X0 && (X0->shape[0] != n_ || X0->shape[1] != B.shape[1])))
        throw std::invalid_argument("B, X and X0 must all be (n, k)");
    if (max_iters < 1) throw std::invalid_argument("solve_mixed_block: max_iters must be > 0");
    // A width past 8 is rejected by the width check below without growing
    // buffers for it (and without narrowing it to int first).
    const int k = B.shape[1] > 8 ? 9 : static_cast<int>(B.shape[1]);
    return report_once([&] { return run_block_solve(preconditioner, k, B, X, tolerance, max_iters, stream, X0); });
}

PcgAmgSolver::block_result PcgAmgSolver::run_block_solve(NativeVCycle& preconditioner, int k,
                                                         array_ref<const double, 2> B, array_ref<double, 2> X,
                                                         double tolerance, int max_iters, cudaStream_t stream,
                                                         std::optional<array_ref<const double, 2>> X0) {
    // Buffers are grown only for a supported width that exceeds the current capacity. A width of 9
    // never allocates.
    if (block_capacity_ < k && k <= 8) grow_block_buffers(k);
    const cudaStream_t s = stream_.get();
    check_cuda(cudaEventRecord(join_.get(), stream), kTag, "block:record_in");
    check_cuda(cudaStreamWaitEvent(s, join_.get(), 0), kTag, "block:wait_in");
    drain_on_throw drain(s);

    double* sc = scalars_blk_.get();
    auto slot = [&](int i) { return sc + size_t(i) * size_t(k); };
    double* host = norms_blk_.get();
    // The reference norms land both in the bRefNorm2 device slots, which the convergence marks
    // read, and in host slots k..2k−1.
    bcg_norm2(n_, k, B.data, partials_blk_.get(), slot(bRefNorm2), s);
    // A failed launch would leave stale slots, which may read as a zero column.
    check_cuda(cudaGetLastError(), kTag, "block:copy(ref_norms)");
    check_cuda(cudaMemcpyAsync(host + k, slot(bRefNorm2), size_t(k) * sizeof(double), cudaMemcpyDeviceToHost, s), kTag,
               "block:copy(ref_norms)");
    check_cuda(cudaStreamSynchronize(s), kTag, "block:sync(ref_norms)");
    std::vector<double> bnorm(k);
    for (int c = 0; c < k; ++c) {
        bnorm[c] = std::sqrt(host[k + c]);
        // Unlike the single solve, a zero column is an error rather than a trivial solution. The
        // drain guard handles the queued work as the exception leaves.
        if (bnorm[c] == 0.0) throw std::invalid_argument("solve_mixed_block: zero RHS column");
    }

    const size_t nk = size_t(n_) * size_t(k);
    // Clearing the marks before the first iteration means no column starts out frozen.
    check_cuda(cudaMemsetAsync(slot(bConverged), 0, size_t(k) * sizeof(double), s), kTag, "block:memset(converged)");
    if (X0) {
        check_cuda(cudaMemcpyAsync(X_int_blk_.get(), X0->data, nk * sizeof(double), cudaMemcpyDeviceToDevice, s),
                   kTag, "block:copy(X0)");
        bcg_spmv(n_, k, row_ptr_.get(), col_idx_.get(), values_.get(), X_int_blk_.get(), AP_blk_.get(), s);
        // The residual is taken element-wise over all n·k entries, giving R = B − A·X0.
        bcg_residual(int64_t(nk), B.data, AP_blk_.get(), R_blk_.get(), s);
    } else {
        check_cuda(cudaMemsetAsync(X_int_blk_.get(), 0, nk * sizeof(double), s), kTag, "block:memset(X)");
        check_cuda(cudaMemcpyAsync(R_blk_.get(), B.data, nk * sizeof(double), cudaMemcpyDeviceToDevice, s), kTag,
                   "block:copy(B,R)");
    }
    bcg_d2f(int64_t(nk), R_blk_.get(), RF_blk_.get(), s);
    preconditioner.apply_block(n_, k, RF_blk_.get(), ZF_blk_.get(), s);
    bcg_rho(n_, k, ZF_blk_.get(), R_blk_.get(), partials_blk_.get(), slot(bRho), s);
    bcg_f2d(int64_t(nk), ZF_blk_.get(), P_blk_.get(), s);

    // Defaults: every column at max_iters with residual 0, overwritten as iterations report.
    block_result result{max_iters, std::vector<double>(k, 0.0), std::vector<int>(k, max_iters)};
    for (int j = 1; j <= max_iters; ++j) {
        // The key reads the preconditioner's block-buffer generation after the
        // setup application, which has grown its buffers for this k.
        const graph_key key{&preconditioner, preconditioner.instance_serial(), k, preconditioner.block_generation(),
                            std::bit_cast<uint64_t>(tolerance)};
        // The key is rebuilt every iteration, so a change in the preconditioner's serial or block
        // generation between iterations also prevents a stale replay.
        run_iteration(block_cache_, key, j, [&] { iterate_block(preconditioner, k, tolerance); });
        check_cuda(cudaStreamSynchronize(s), kTag, "block:sync(iter)");
        check_cuda(cudaGetLastError(), kTag, "block:sync(iter)");
        double worst = 0.0;
        for (int c = 0; c < k; ++c) {
            // For example, host[c] = 1e-12 with bnorm[c] = 1 gives rel = 1e-6. A column's
            // iteration count is set only the first time it meets the tolerance.
            const double rel = std::sqrt(host[c]) / bnorm[c];
            result.relative_residuals[c] = rel;
            if (rel > worst) worst = rel;
            if (result.column_iterations[c] == max_iters && rel <= tolerance) result.column_iterations[c] = j;
        }
        // The block stops only when its worst column meets the tolerance, that is, when every
        // column does.
        if (worst <= tolerance) {
            result.iterations = j;
            break;
        }
    }
    // X is written back even when some column did not converge.
    check_cuda(cudaMemcpyAsync(X.data, X_int_blk_.get(), nk * sizeof(double), cudaMemcpyDeviceToDevice, s), kTag,
               "block:copy(X_out)");
    check_cuda(cudaStreamSynchronize(s), kTag, "block:sync(X_out)");
    return result;
}

}  // namespace stimfield
