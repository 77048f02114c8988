// Host bodies: which path a launch takes, the ranges a body is given, faults
// from a body, the switch, and graph capture fixing the path of its launches.
#include <stdexcept>
#include <vector>

#include "harness.h"
#include "simt/host_body.h"

namespace {

// Each warp sums its 32 inputs; lane 0 writes the sum and marks its warp as
// done by the kernel (1).
__global__ void warp_sums_kernel(const int* in, int* sums, int* path) {
    // This is the thread's global index; in must hold one entry for every thread in the grid.
    const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
    int v = in[t];
    // The shift-down steps use offsets 16, 8, 4, 2 and 1, after which lane 0 holds the sum of all
    // 32 lanes.
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    if (t % 32 == 0) {
        sums[t / 32] = v;
        path[t / 32] = 1;
    }
}
// 256 is the launch bound that the 512-thread launch in LaunchChecksStillApply exceeds.
REGISTER_KERNEL(warp_sums_kernel, 256, cooperative);

// The same sums as loops; marks each warp as done by the body (2) and counts
// the body's calls per block.
std::vector<int> g_calls;
// The body is given a half-open range [begin, end) of block indices together with the block size,
// so a single call may cover several blocks.
void warp_sums_host(const simt::block_range& r, const int* in, int* sums, int* path) {
    // The 128-thread blocks used here have 4 warps each.
    const unsigned warps = r.block.x / 32;
    for (uint64_t b = r.begin; b < r.end; ++b) {
        // The add is atomic so the counts stay exact if ranges run on several threads at once;
        // relaxed order is enough because the counts are read only after synchronization.
        __atomic_fetch_add(&g_calls[b], 1, __ATOMIC_RELAXED);
        for (unsigned w = b * warps; w < (b + 1) * warps; ++w) {
            int s = 0;
            for (int l = 0; l < 32; ++l) s += in[32 * w + l];
            sums[w] = s;
            path[w] = 2;
        }
    }
}
// While host bodies are enabled, launches of warp_sums_kernel run this function in place of the
// kernel.
SIMT_REGISTER_HOST_BODY(warp_sums_kernel, warp_sums_host);

__global__ void failing_kernel(int* out) { out[threadIdx.x] = 1; }
REGISTER_KERNEL(failing_kernel, 64, plain);

void failing_host(const simt::block_range& r, int*) {
    // Only the call whose range contains block 3 throws, so exactly one range faults among the
    // 1000 blocks.
    if (r.end > 3 && r.begin <= 3) throw std::runtime_error("body failed");
}
SIMT_REGISTER_HOST_BODY(failing_kernel, failing_host);

class HostBodies : public Runtime {
protected:
    void TearDown() override {
        // The switch is turned back on so that the next test starts with host bodies enabled, even
        // if this test switched them off.
        simt::set_host_bodies(true);
        Runtime::TearDown();
    }
    // Launches warp_sums over `blocks` blocks of 128 threads; returns the path marks.
    std::vector<int> run_sums(unsigned blocks, cudaStream_t s = nullptr) {
        const unsigned warps = blocks * 4;
        in.resize(warps * 32);
        // The values run from -40 to 56, so the warp sums mix negative and positive terms.
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i % 97) - 40;
        sums.assign(warps, 0);
        path.assign(warps, 0);
        // g_calls has one counter per block and is reset before each launch, so counts never carry
        // over between runs.
        g_calls.assign(blocks, 0);
        launch(warp_sums_kernel, dim3(blocks), dim3(128), 0, s, in.data(), sums.data(), path.data());
        // The marks are read only after the launch has finished, whichever path it took.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return path;
    }
    std::vector<int> expected_sums() const {
        std::vector<int> e(in.size() / 32, 0);
        for (size_t i = 0; i < in.size(); ++i) e[i / 32] += in[i];
        return e;
    }
    std::vector<int> in, sums, path;
};

}  // namespace

TEST_F(HostBodies, BodyRunsEveryBlockOnceAndTheSwitchForcesTheKernel) {
    ASSERT_TRUE(simt::host_bodies_enabled());
    for (unsigned blocks : {1u, 7u, 300u}) {
        SCOPED_TRACE(blocks);
        // If every mark is 2, the body handled every warp and the kernel handled none.
        EXPECT_EQ(run_sums(blocks), std::vector<int>(blocks * 4, 2));
        EXPECT_EQ(sums, expected_sums());
        EXPECT_EQ(g_calls, std::vector<int>(blocks, 1));

        simt::set_host_bodies(false);
        EXPECT_FALSE(simt::host_bodies_enabled());
        EXPECT_EQ(run_sums(blocks), std::vector<int>(blocks * 4, 1));
        EXPECT_EQ(sums, expected_sums());
        // run_sums reset the counters, so zeros show that the body was not called at all on the
        // kernel path.
        EXPECT_EQ(g_calls, std::vector<int>(blocks, 0));
        simt::set_host_bodies(true);
    }
}

TEST_F(HostBodies, KernelTimingNamesThePathTaken) {
    // The first two runs take the body, the third takes the kernel, and the fourth is not timed.
    // Records are kept per name, and the body path's name carries the suffix " [host body]".
    simt::set_kernel_timing(true);
    run_sums(2);
    run_sums(2);
    simt::set_host_bodies(false);
    run_sums(2);
    simt::set_kernel_timing(false);
    run_sums(2);  // not recorded
    const auto times = simt::kernel_times();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].first, "warp_sums_kernel");
    EXPECT_EQ(times[0].second.launches, 1u);
    EXPECT_EQ(times[1].first, "warp_sums_kernel [host body]");
    EXPECT_EQ(times[1].second.launches, 2u);
    EXPECT_GT(times[1].second.seconds, 0.0);
    // Turning timing on again discards the earlier records.
    simt::set_kernel_timing(true);  // enabling starts a new record
    EXPECT_TRUE(simt::kernel_times().empty());
    simt::set_kernel_timing(false);
}

TEST_F(HostBodies, LaunchChecksStillApply) {
    std::vector<int> out(512, 0);
    // The launch is rejected before either path runs. out stays zero, and the rejection does not
    // fault the context, so the synchronize below succeeds.
    launch(warp_sums_kernel, dim3(1), dim3(512), 0, nullptr, out.data(), out.data(), out.data());
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);  // beyond the launch bound of 256
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out, std::vector<int>(512, 0));
}

TEST_F(HostBodies, ExceptionInABodyFaultsTheLaunch) {
    std::vector<int> out(64, 0);
    launch(failing_kernel, dim3(1000), dim3(64), 0, nullptr, out.data());
    // The exception does not escape launch; it appears as a launch failure at the next
    // synchronize.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_NE(simt::last_fault().find("kernel 'failing_kernel' block ("), std::string::npos) << simt::last_fault();
    // The exact block is not checked, only the kernel name, the block prefix and the exception's
    // text.
    EXPECT_NE(simt::last_fault().find("): body failed"), std::string::npos) << simt::last_fault();
}

TEST_F(HostBodies, PathIsFixedWhenTheLaunchIsMade) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    for (bool captured_with : {true, false}) {
        SCOPED_TRACE(captured_with);
        // This sizes in, sums and path for 3 blocks, which is 12 warps, before capture uses their
        // data pointers.
        run_sums(3);  // sizes the arrays
        // The switch is set one way while the launch is captured and flipped before the graph
        // replays.
        simt::set_host_bodies(captured_with);
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
        launch(warp_sums_kernel, dim3(3), dim3(128), 0, s, in.data(), sums.data(), path.data());
        cudaGraph_t graph = nullptr;
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        simt::set_host_bodies(!captured_with);
        for (int replay = 0; replay < 2; ++replay) {
            // Marks and sums are cleared before each replay, so every replay must write all of
            // them again.
            path.assign(path.size(), 0);
            sums.assign(sums.size(), 0);
            ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
            ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
            // 2 means the body ran and 1 means the kernel ran; the result follows the setting at
            // capture time, not the current one.
            EXPECT_EQ(path, std::vector<int>(12, captured_with ? 2 : 1));
            EXPECT_EQ(sums, expected_sums());
        }
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}
