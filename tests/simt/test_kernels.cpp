// Kernel execution semantics: coordinates, barriers, shared memory, warp
// shuffles, atomics, divergence faults and launch limits.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>

#include "harness.h"

// ---- kernels under test ------------------------------------------------------------

__global__ void coords_kernel(int* out) {
    // Block indices are flattened with x varying fastest; for grid (3,2,2), block (2,1,1) maps to
    // 2 + 3*(1 + 2*1) = 11.
    const unsigned bx = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    // Threads are flattened the same way; in block (8,4,2), thread (7,3,1) maps to 7 + 8*(3 + 4*1)
    // = 63.
    const unsigned tx = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    // With 12 blocks of 64 threads, the ids cover 0 to 767, one per thread.
    const unsigned id = bx * (blockDim.x * blockDim.y * blockDim.z) + tx;
    // atomicAdd makes a thread that ran twice show up as 2 instead of being hidden by an
    // overwrite.
    atomicAdd(&out[id], 1);
}
REGISTER_KERNEL(coords_kernel, 1024, plain);

// Reverses each block's segment through static shared memory.
__global__ void reverse_static_kernel(const int* in, int* out) {
    __shared__ int tile[256];
    const int t = threadIdx.x;
    tile[t] = in[blockIdx.x * 256 + t];
    // Thread t reads the entry written by thread 255 - t, so every write must finish before any
    // read.
    __syncthreads();
    out[blockIdx.x * 256 + t] = tile[255 - t];
}
// The last argument declares the 1024 bytes of static shared memory that the limit test counts
// against 48 KiB.
REGISTER_KERNEL(reverse_static_kernel, 256, cooperative, 256 * sizeof(int));

__global__ void reverse_dynamic_kernel(const double* in, double* out) {
    // tile lies on the launch's dynamic shared bytes, so a launch must pass at least blockDim.x *
    // sizeof(double).
    DYNAMIC_SHARED(double, tile);
    const int t = threadIdx.x, n = blockDim.x;
    tile[t] = in[blockIdx.x * n + t];
    __syncthreads();
    out[blockIdx.x * n + t] = tile[n - 1 - t];
}
REGISTER_KERNEL(reverse_dynamic_kernel, 1024, cooperative);

__global__ void barrier_count_kernel(int* out) {
    // This counts the threads whose predicate holds; with 100 threads, t % 3 == 0 holds for 34 of
    // them.
    const int c = __syncthreads_count(threadIdx.x % 3 == 0);
    // The AND result is 1 only if every thread's predicate holds; the OR result below is 1 if any
    // thread's does.
    const int all = __syncthreads_and(threadIdx.x < 1000);
    const int any = __syncthreads_or(threadIdx.x == 5);
    if (threadIdx.x == 0) {
        // Thread 0 writes only after all three barriers, so the values it stores are the ones
        // every thread received.
        out[3 * blockIdx.x] = c;
        out[3 * blockIdx.x + 1] = all;
        out[3 * blockIdx.x + 2] = any;
    }
}
REGISTER_KERNEL(barrier_count_kernel, 1024, cooperative);

// Reads row t of an (n, 4) int32 array as one vector and writes its fields reversed.
__global__ void int4_rows_kernel(const int* rows, int* out, int n) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n) return;
    // __ldg loads all of row t as one 16-byte int4 with x to w in memory order, so rows must be
    // 16-byte aligned.
    const int4 r = __ldg(reinterpret_cast<const int4*>(rows) + t);
    reinterpret_cast<int4*>(out)[t] = make_int4(r.w, r.z, r.y, r.x);
}
REGISTER_KERNEL(int4_rows_kernel, 256, plain);

// Each thread writes the results of the four shuffle kinds for one (arg, width) pair.
__global__ void shuffle_kernel(const double* in, double* out, int arg, int width) {
    // The width splits each warp into segments of width lanes, and each shuffle stays inside its
    // own segment.
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    const double v = in[t];
    out[4 * t + 0] = __shfl_sync(0xffffffffu, v, arg, width);
    out[4 * t + 1] = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(arg), width);
    out[4 * t + 2] = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(arg), width);
    out[4 * t + 3] = __shfl_xor_sync(0xffffffffu, v, arg, width);
}
REGISTER_KERNEL(shuffle_kernel, 256, cooperative);

// Per-lane source lane for __shfl_sync: lanes may read different sources.
__global__ void shuffle_gather_kernel(const int* in, const int* src, int* out) {
    const int t = threadIdx.x;
    // src[t] may name a different lane for each thread, so one shuffle gathers from many sources
    // at once.
    out[t] = __shfl_sync(0xffffffffu, in[t], src[t]);
}
REGISTER_KERNEL(shuffle_gather_kernel, 64, cooperative);

__global__ void warp_sum_kernel(const int* in, int* out) {
    int v = in[blockIdx.x * blockDim.x + threadIdx.x];
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    __syncwarp();
    // Lane 0 of each warp stores its warp's sum at the warp's global index, which is the global
    // thread index divided by 32.
    if (threadIdx.x % 32 == 0) out[(blockIdx.x * blockDim.x + threadIdx.x) / 32] = v;
}
REGISTER_KERNEL(warp_sum_kernel, 128, cooperative);

__global__ void atomics_kernel(int* sum, int* maximum, unsigned long long* wide, int n) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n) return;
    // The sum 0 + ... + 99999 exceeds int range, so the test expects the total to wrap modulo
    // 2^32.
    atomicAdd(sum, t);
    // 7919 shares no factor with 100000, so t maps to every residue exactly once and the maximum
    // is n - 1.
    atomicMax(maximum, (t * 7919) % n);
    // Each thread adds 2^33, so the total only fits because the target is 64 bits wide.
    atomicAdd(wide, 1ull << 33);
}
REGISTER_KERNEL(atomics_kernel, 256, plain);

// Full warps run different numbers of shuffle rounds (warp w: w + 1 butterfly
// steps) and a reversal between two counted barriers; the last, partial warp
// of a 100-thread block only meets the barriers. out: value, both counts.
__global__ void uneven_warps_kernel(int* out) {
    // In a 100-thread block, warps 0 to 2 are full and warp 3 holds threads 96 to 99.
    const int t = threadIdx.x, lane = t % 32, warp = t / 32;
    const bool full = warp < 3;
    int v = t;
    if (full)
        for (int r = 0; r <= warp; ++r) v += __shfl_xor_sync(0xffffffffu, v, 1 << r);
    // All 100 threads reach this barrier, though the warps arrive after different numbers of
    // shuffle rounds.
    const int first = __syncthreads_count(v % 3 == 0);
    // Each lane takes the value of lane 31 - lane in the same warp.
    if (full) v = __shfl_sync(0xffffffffu, v, 31 - lane);
    // Each full warp counts 5 lanes, and warp 3's four threads have lanes 0 to 3, so the total is
    // 19.
    const int second = __syncthreads_count(lane < 5);
    out[3 * t] = v;
    out[3 * t + 1] = first;
    out[3 * t + 2] = second;
}
REGISTER_KERNEL(uneven_warps_kernel, 128, cooperative);

// Faulty kernels: each breaks the rules in one way.
__global__ void lane_exits_before_shuffle_kernel(int* out) {
    // Lane 5 leaves while the rest of warp 0 shuffles with a full mask that still names it.
    if (threadIdx.x == 5) return;
    out[threadIdx.x] = __shfl_down_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
}
REGISTER_KERNEL(lane_exits_before_shuffle_kernel, 64, cooperative);

__global__ void thread_exits_before_barrier_kernel(int* out) {
    // Thread 40 in warp 1 leaves, so the block barrier can never be completed.
    if (threadIdx.x == 40) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}
REGISTER_KERNEL(thread_exits_before_barrier_kernel, 64, cooperative);

__global__ void lane_at_barrier_while_warp_shuffles_kernel(int* out) {
    // Lane 3 waits at the block barrier while its warp-mates wait in a shuffle.
    if (threadIdx.x == 3) {
        __syncthreads();
    } else {
        out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1, 1);
        __syncthreads();
    }
}
REGISTER_KERNEL(lane_at_barrier_while_warp_shuffles_kernel, 64, cooperative);

__global__ void lanes_at_different_warp_operations_kernel(int* out) {
    // Odd lanes wait in __syncwarp and even lanes wait in a shuffle.
    if (threadIdx.x % 2)
        __syncwarp();
    else
        out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1, 1);
}
REGISTER_KERNEL(lanes_at_different_warp_operations_kernel, 64, cooperative);

__global__ void barrier_in_plain_kernel(int* out) {
    // The kernel is registered as plain, so this barrier is a fault.
    __syncthreads();
    out[threadIdx.x] = 1;
}
REGISTER_KERNEL(barrier_in_plain_kernel, 64, plain);

__global__ void shuffle_in_partial_warp_kernel(int* out) {
    // Launched with 48 threads, warp 1 has only 16 lanes, and the full mask names lanes that do
    // not exist.
    out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
}
REGISTER_KERNEL(shuffle_in_partial_warp_kernel, 64, cooperative);

__global__ void partial_mask_kernel(int* out) {
    // A mask naming only lanes 0 to 15 is reported as a fault.
    out[threadIdx.x] = __shfl_sync(0x0000ffffu, 1, 0);
}
REGISTER_KERNEL(partial_mask_kernel, 64, cooperative);

// With no registration, launching this kernel is rejected with cudaErrorInvalidDeviceFunction.
__global__ void unregistered_kernel(int* out) { out[0] = 1; }

__global__ void foreign_exception_kernel(int* out) {
    // The thrown int is not a std::exception, and the plain kernel's fault text names only the
    // block.
    if (threadIdx.x == 7) throw 42;
    out[threadIdx.x] = 1;
}
REGISTER_KERNEL(foreign_exception_kernel, 64, plain);

__global__ void foreign_exception_cooperative_kernel(int* out) {
    __syncthreads();
    // Here the fault text also names the thread, (7,0,0), after the barrier.
    if (threadIdx.x == 7) throw 42;
    out[threadIdx.x] = 1;
}
REGISTER_KERNEL(foreign_exception_cooperative_kernel, 64, cooperative);

// Stack overflows of one kernel thread: deep recursion, and one frame far
// larger than the stack.
__noinline__ int recurse(int depth) {
    // Each frame holds a 512-byte volatile pad, so 65536 levels need at least 32 MiB of stack.
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    // pad[0] is still used after the recursive call returns, so each level keeps its frame.
    return depth == 0 ? pad[0] : recurse(depth - 1) + pad[0];
}

__global__ void deep_recursion_kernel(int* out) {
    __syncthreads();
    // Only thread 3 recurses, so the fault text names thread (3,0,0).
    out[threadIdx.x] = threadIdx.x == 3 ? recurse(1 << 16) : 0;
}
REGISTER_KERNEL(deep_recursion_kernel, 64, cooperative);

__noinline__ int huge_frame() {
    // The 4 MiB frame is larger than the thread's stack, so the stack overflows on entry.
    volatile char frame[4 << 20];
    frame[0] = 1;
    return frame[0];
}

__global__ void huge_frame_kernel(int* out) {
    __syncthreads();
    out[threadIdx.x] = threadIdx.x == 3 ? huge_frame() : 0;
}
REGISTER_KERNEL(huge_frame_kernel, 64, cooperative);

// The last block writes one int of dynamic shared memory just past its end or,
// with before set, just before its start; the other blocks stay in bounds.
__global__ void shared_overrun_kernel(int* out, int before) {
    DYNAMIC_SHARED(int, tile);
    const int n = static_cast<int>(blockDim.x);
    tile[threadIdx.x] = 1;
    __syncthreads();
    // With 64 threads and 256 bytes, index n is 64, one past the end, and -1 is one before the
    // start.
    if (threadIdx.x == 0 && blockIdx.x == gridDim.x - 1) tile[before ? -1 : n] = 2;
    // Every block except the last reads only in-range entries.
    out[blockIdx.x * n + threadIdx.x] = tile[threadIdx.x];
}
REGISTER_KERNEL(shared_overrun_kernel, 64, cooperative);

__global__ void static_shared_overrun_kernel(int* out) {
    __shared__ int tile[32];
    int* volatile entries = tile;  // through a pointer, as kernels index shared memory
    entries[threadIdx.x] = 1;      // launched with more threads than tile has entries
    __syncthreads();
    // The modulo keeps the reads in range, so any report comes from the writes alone.
    out[threadIdx.x] = tile[threadIdx.x % 32];
}
REGISTER_KERNEL(static_shared_overrun_kernel, 64, cooperative, 32 * sizeof(int));

// ---- tests ---------------------------------------------------------------------------

TEST_F(Runtime, EveryThreadOfAThreeDimensionalLaunchRunsOnce) {
    const dim3 grid(3, 2, 2), block(8, 4, 2);
    // The grid has 3*2*2 = 12 blocks of 8*4*2 = 64 threads each.
    const int n = 12 * 64;
    int* out = device_alloc<int>(n);
    // Device memory is host memory here, so memset can zero it directly.
    std::memset(out, 0, n * sizeof(int));
    launch(coords_kernel, grid, block, 0, nullptr, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 1) << i;
    cudaFree(out);
}

TEST_F(Runtime, BarrierOrdersStaticAndDynamicSharedMemory) {
    const int blocks = 5;
    std::vector<int> in(blocks * 256);
    std::iota(in.begin(), in.end(), 0);
    std::vector<int> out(in.size(), -1);
    // Both launches use the default stream, and one synchronize below waits for both.
    launch(reverse_static_kernel, dim3(blocks), dim3(256), 0, nullptr, in.data(), out.data());

    const int n = 96;
    std::vector<double> din(blocks * n), dout(din.size(), -1);
    std::iota(din.begin(), din.end(), 0.5);
    // The kernel needs 96 * 8 = 768 bytes of dynamic shared memory.
    launch(reverse_dynamic_kernel, dim3(blocks), dim3(n), n * sizeof(double), nullptr, din.data(), dout.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int b = 0; b < blocks; ++b) {
        for (int t = 0; t < 256; ++t) ASSERT_EQ(out[b * 256 + t], in[b * 256 + 255 - t]);
        for (int t = 0; t < n; ++t) ASSERT_EQ(dout[b * n + t], din[b * n + n - 1 - t]);
    }
}

TEST_F(Runtime, BarrierCountsPredicates) {
    std::vector<int> out(3 * 2, -1);
    launch(barrier_count_kernel, dim3(2), dim3(100), 0, nullptr, out.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(out[3 * b], 34);  // 0, 3, ..., 99
        EXPECT_EQ(out[3 * b + 1], 1);
        EXPECT_EQ(out[3 * b + 2], 1);
    }
}

TEST_F(Runtime, WarpsProgressIndependentlyBetweenCountedBarriers) {
    const int threads = 100;
    std::vector<int> out(3 * threads, -1);
    launch(uneven_warps_kernel, dim3(1), dim3(threads), 0, nullptr, out.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> v(threads);
    for (int t = 0; t < threads; ++t) {
        // Warps 0 to 2 use groups of 2, 4 and 8 lanes; warp 3 runs no rounds, so each of its
        // threads forms a group of one.
        const int group = t / 32 < 3 ? 2 << (t / 32) : 1;  // butterfly rounds sum aligned groups
        v[t] = 0;
        // This is the sum over thread t's aligned group; for example, t = 5 in warp 0 has group
        // {4, 5} and sum 9.
        for (int s = t - t % group; s < t - t % group + group; ++s) v[t] += s;
    }
    // The first barrier's count is the number of threads whose summed value is divisible by 3,
    // taken over all 100 threads.
    const int first = static_cast<int>(std::count_if(v.begin(), v.end(), [](int x) { return x % 3 == 0; }));
    for (int t = 0; t < threads; ++t) {
        const int lane = t % 32;
        // In full warps, thread t ends with the value of lane 31 - lane in its own warp; threads
        // 96 to 99 keep their own value.
        EXPECT_EQ(out[3 * t], t < 96 ? v[t - lane + 31 - lane] : v[t]) << "t " << t;
        EXPECT_EQ(out[3 * t + 1], first) << "t " << t;
        EXPECT_EQ(out[3 * t + 2], 3 * 5 + 4) << "t " << t;
    }
}

TEST_F(Runtime, ShufflesFollowWarpSemanticsForEveryWidth) {
    const int threads = 64;
    std::vector<double> in(threads);
    for (int i = 0; i < threads; ++i) in[i] = 1000.0 + i + 0.25;
    struct shuffle_case { int arg, width; };
    // Lane and delta count by their low five bits, as on the hardware: -1 and 0xffffffff are 31.
    const shuffle_case cases[] = {{1, 32},  {5, 32}, {31, 32}, {3, 8},  {1, 2},  {0, 1},
                                  {16, 16}, {9, 4},  {37, 32}, {-1, 32}, {-1, 8}, {-33, 16}};
    for (const auto& c : cases) {
        std::vector<double> out(4 * threads, 0);
        launch(shuffle_kernel, dim3(1), dim3(threads), 0, nullptr, in.data(), out.data(), c.arg, c.width);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (int t = 0; t < threads; ++t) {
            // b keeps the low five bits of arg, so 37 becomes 5, and both -1 and -33 become 31.
            const int lane = t % 32, warp_base = t - lane, w = c.width, b = c.arg & 31;
            // Widths are powers of two, so clearing the low bits gives the start of the lane's
            // segment.
            const int segment = lane & ~(w - 1), in_seg = lane - segment;
            // For example, with arg 3 and width 8, lane 13 is in segment 8 and reads lane 8 + 3 =
            // 11.
            const int idx = segment + (b & (w - 1));
            // Lanes whose index in the segment is below b have no source b lanes up, so they keep
            // their own value.
            const int up = in_seg >= b ? lane - b : lane;
            // A lane whose source would fall past the end of its segment keeps its own value.
            const int down = in_seg + b < w ? lane + b : lane;
            const int x = lane ^ b;
            // When lane ^ b lands in a higher segment the lane keeps its own value; for example,
            // with arg 9 and width 4, lane 5 gives 12, which is in segment 12 > 4.
            const int bfly = (x & ~(w - 1)) > segment ? lane : x;
            EXPECT_EQ(out[4 * t + 0], in[warp_base + idx]) << "idx arg " << c.arg << " width " << w << " t " << t;
            EXPECT_EQ(out[4 * t + 1], in[warp_base + up]) << "up arg " << c.arg << " width " << w << " t " << t;
            EXPECT_EQ(out[4 * t + 2], in[warp_base + down]) << "down arg " << c.arg << " width " << w << " t " << t;
            EXPECT_EQ(out[4 * t + 3], in[warp_base + bfly]) << "xor arg " << c.arg << " width " << w << " t " << t;
        }
    }
}

TEST_F(Runtime, ShuffleReadsEachLanesOwnSource) {
    std::vector<int> in(64), src(64), out(64, -1);
    for (int t = 0; t < 64; ++t) {
        in[t] = 10 * t;
        // The sources vary from lane to lane; for example, t = 1 reads lane 20.
        src[t] = (t * 13 + 7) % 32;
    }
    launch(shuffle_gather_kernel, dim3(1), dim3(64), 0, nullptr, in.data(), src.data(), out.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Each thread's source lane is taken within its own warp, which is why warp 1 adds 32.
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], in[(t / 32) * 32 + src[t]]);
}

TEST_F(Runtime, WarpReductionOverManyBlocks) {
    const int blocks = 40, threads = 128;
    std::vector<int> in(blocks * threads), out(blocks * threads / 32, 0);
    std::iota(in.begin(), in.end(), 1);
    launch(warp_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, in.data(), out.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (size_t w = 0; w < out.size(); ++w) {
        int expect = 0;
        for (int l = 0; l < 32; ++l) expect += in[w * 32 + l];
        EXPECT_EQ(out[w], expect);
    }
}

TEST_F(Runtime, Int4IsOneAlignedRowOfFourInts) {
    static_assert(sizeof(int4) == 16 && alignof(int4) == 16, "int4 is a 16-byte aligned vector");
    const int n = 300;
    int* rows = device_alloc<int>(4 * n);
    int* out = device_alloc<int>(4 * n);
    for (int i = 0; i < 4 * n; ++i) rows[i] = 7 * i - 3;
    // (300 + 255) / 256 gives 2 blocks; 212 of the 512 threads stop at the guard.
    launch(int4_rows_kernel, dim3((n + 255) / 256), dim3(256), 0, nullptr, rows, out, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * t + c], rows[4 * t + 3 - c]);
    cudaFree(rows);
    cudaFree(out);
}

TEST_F(Runtime, IntegerAtomicsAcrossParallelBlocks) {
    const int n = 100000;
    int sum = 0, maximum = -1;
    unsigned long long wide = 0;
    // The atomic targets are host stack variables, which works because device memory is host
    // memory here.
    launch(atomics_kernel, dim3((n + 255) / 256), dim3(256), 0, nullptr, &sum, &maximum, &wide, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // n(n-1)/2 = 4999950000, which leaves 704982704 after removing 2^32.
    EXPECT_EQ(sum, static_cast<int>(static_cast<long long>(n) * (n - 1) / 2 % (1ll << 32)));
    EXPECT_EQ(maximum, n - 1);
    // 100000 * 2^33 still fits in 64 bits, so no wrap is expected.
    EXPECT_EQ(wide, static_cast<unsigned long long>(n) << 33);
}

struct fault_case {
    const char* name;
    void (*kernel)(int*);
    unsigned threads;
    // Only part of the fault text is matched.
    const char* expected;  // part of the fault text
};

TEST_F(Runtime, DivergenceIsReportedNamingTheKernelNeverHangs) {
    const fault_case cases[] = {
        {"lane exit", lane_exits_before_shuffle_kernel, 64,
         "kernel 'lane_exits_before_shuffle_kernel' block (0,0,0): lane 5 of warp 0 exited"},
        {"thread exit", thread_exits_before_barrier_kernel, 64,
         "kernel 'thread_exits_before_barrier_kernel' block (0,0,0): thread (40,0,0) exited"},
        {"barrier vs shuffle", lane_at_barrier_while_warp_shuffles_kernel, 64,
         "lane 3 of warp 0 waits at a block barrier"},
        {"different warp operations", lanes_at_different_warp_operations_kernel, 64,
         "kernel 'lanes_at_different_warp_operations_kernel' block (0,0,0): lanes of warp 0 wait at different warp "
         "operations"},
        {"plain", barrier_in_plain_kernel, 64, "__syncthreads in a kernel registered as plain"},
        {"partial warp", shuffle_in_partial_warp_kernel, 48, "warp 1 of only 16 threads"},
        {"partial mask", partial_mask_kernel, 64, "partial mask"},
        {"foreign exception, plain", foreign_exception_kernel, 64,
         "kernel 'foreign_exception_kernel' block (0,0,0): threw an exception not derived from std::exception"},
        {"foreign exception, cooperative", foreign_exception_cooperative_kernel, 64,
         "block (0,0,0): thread (7,0,0): threw an exception not derived from std::exception"},
        {"deep recursion", deep_recursion_kernel, 64,
         "kernel 'deep_recursion_kernel' block (0,0,0): thread (3,0,0): stack overflow"},
        {"huge frame", huge_frame_kernel, 64, "kernel 'huge_frame_kernel' block (0,0,0): thread (3,0,0): stack overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
        // An overflow is stopped from a signal handler that never returns, which ThreadSanitizer's
        // signal handling does not survive.
        if (std::string(c.expected).find("stack overflow") != std::string::npos) continue;
#endif
        std::vector<int> out(64, 0);
        launch(c.kernel, dim3(1), dim3(c.threads), 0, nullptr, out.data());
        // The fault surfaces at the synchronize as cudaErrorLaunchFailure, never as a hang.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_NE(simt::last_fault().find(c.expected), std::string::npos) << simt::last_fault();
        // The context stays faulted until reset, as a GPU context does.
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
        // After clear_fault the context accepts work again, which the next synchronize checks
        // before the next case.
        simt::clear_fault();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

TEST_F(Runtime, DynamicSharedMemoryOverrunIsAFaultOfItsBlock) {
    for (int before : {0, 1}) {
        SCOPED_TRACE(before ? "before the start" : "past the end");
        std::vector<int> out(2 * 64, 0);
        // 64 * sizeof(int) is the 256 bytes named in the fault text.
        launch(shared_overrun_kernel, dim3(2), dim3(64), 64 * sizeof(int), nullptr, out.data(), before);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        // Block (1,0,0) is the last block of the two-block grid, the only block that overruns.
        EXPECT_NE(simt::last_fault().find(std::string("kernel 'shared_overrun_kernel' block (1,0,0): dynamic shared "
                                                      "memory overrun: written ") +
                                          (before ? "before the start" : "past the end") + " of its 256 bytes"),
                  std::string::npos)
            << simt::last_fault();
        // The fault is cleared so the second pass starts from a healthy context.
        simt::clear_fault();
    }
    std::vector<double> in(64, 1.0), reversed(64, 0.0);  // the guards are whole again
    launch(reverse_dynamic_kernel, dim3(1), dim3(64), 64 * sizeof(double), nullptr, in.data(), reversed.data());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Runtime, StaticSharedMemoryOverrunIsReportedByTheSanitizerBuild) {
#if defined(__SANITIZE_ADDRESS__)
    // The threadsafe style runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test passes only if the sanitizer's report in the child names a global-buffer-overflow.
    EXPECT_DEATH(
        {
            std::vector<int> out(64, 0);
            launch(static_shared_overrun_kernel, dim3(1), dim3(64), 0, nullptr, out.data());
            cudaDeviceSynchronize();
        },
        "global-buffer-overflow");
#else
    GTEST_SKIP() << "static shared memory has guards in the sanitizer build";
#endif
}

TEST_F(Runtime, KernelsAfterAFaultDoNotRun) {
    std::vector<int> out(64, 0);
    launch(barrier_in_plain_kernel, dim3(1), dim3(64), 0, nullptr, out.data());
    // The fault is left uncleared, so the context stays faulted for the next launch.
    cudaDeviceSynchronize();
    int hits[64] = {};
    // The launch fails at once with the context's launch failure, and coords_kernel never runs, so
    // hits stays zero.
    launch(coords_kernel, dim3(1), dim3(64), 0, nullptr, hits);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    cudaDeviceSynchronize();
    EXPECT_EQ(hits[0], 0);
}

TEST_F(Runtime, LaunchLimitsAreLaunchErrors) {
    int out[4] = {};
    struct limit_case {
        const char* name;
        dim3 grid, block;
        size_t smem;
        void (*kernel)(int*);
        cudaError_t expected;
    };
    // The cases exceed, in turn, 1024 threads per block, 64 in block z, a non-empty grid, 65535 in
    // grid y, the 64-thread bound of lane_exits_before_shuffle_kernel, 48 KiB of shared memory,
    // and the registry.
    const limit_case cases[] = {
        {"1025 threads", dim3(1), dim3(1025), 0, coords_kernel, cudaErrorInvalidConfiguration},
        {"block z 65", dim3(1), dim3(1, 1, 65), 0, coords_kernel, cudaErrorInvalidConfiguration},
        {"empty grid", dim3(0), dim3(32), 0, coords_kernel, cudaErrorInvalidConfiguration},
        {"grid y 65536", dim3(1, 65536), dim3(32), 0, coords_kernel, cudaErrorInvalidConfiguration},
        {"launch bound", dim3(1), dim3(65), 0, lane_exits_before_shuffle_kernel, cudaErrorLaunchOutOfResources},
        {"dynamic shared", dim3(1), dim3(32), 48 * 1024 + 1, coords_kernel, cudaErrorInvalidValue},
        {"unregistered", dim3(1), dim3(1), 0, unregistered_kernel, cudaErrorInvalidDeviceFunction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launch(c.kernel, c.grid, c.block, c.smem, nullptr, out);
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // cleared by the read
    }
    // Static shared memory counts against the same 48 KiB.
    const int* none = nullptr;
    // The kernel's 1024 static bytes plus 48*1024 - 1023 dynamic bytes exceed 48 KiB by one; in is
    // null because the kernel never runs.
    launch(reverse_static_kernel, dim3(1), dim3(256), 48 * 1024 - 1023, nullptr, none, out);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out[0], 0);  // nothing ran
}

TEST_F(Runtime, DeviceAttributesAndSettableMultiprocessorCount) {
    int v = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    // The reported count is the runtime's fixed value.
    EXPECT_EQ(v, simt::kDeviceMultiprocessors);  // not the machine's core count
    EXPECT_GE(simt::worker_threads(), 1u);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxThreadsPerBlock, 0), cudaSuccess);
    EXPECT_EQ(v, 1024);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 0), cudaSuccess);
    EXPECT_EQ(v, 32);
    const uint64_t epoch = simt::device_attribute_epoch();
    simt::set_multiprocessor_count(84);
    // Each change of the count advances the epoch by one.
    EXPECT_EQ(simt::device_attribute_epoch(), epoch + 1);  // caches of device attributes see the change
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(v, 84);
    // Only device 0 exists, so device 1 is rejected.
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 1), cudaErrorInvalidDevice);
    // The default count is restored so that later tests see the usual value.
    simt::set_multiprocessor_count(simt::kDeviceMultiprocessors);
}
