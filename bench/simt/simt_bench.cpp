// Cost per thread of a block barrier and of a warp shuffle on the host
// backend, each against a plain (barrier-free) kernel doing the same
// arithmetic in the same run, at block sizes 256 and 1024. Times are CPU time
// of the whole process (every core that ran blocks, summed), so that they mean
// cost per core even on a machine shared with other work.
//   cmake -S bench/simt -B build/bench-simt && cmake --build build/bench-simt && build/bench-simt/simt_bench
#include <sys/resource.h>

#include <cstdio>
#include <vector>

#include "device/device.h"
#include "device/launch.h"

constexpr int kRounds = 64;

__global__ void plain_rounds_kernel(float* out) {
    float v = threadIdx.x;
    for (int r = 0; r < kRounds; ++r) v = v * 0.5f + 1.0f;
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
REGISTER_KERNEL(plain_rounds_kernel, 1024, plain);

__global__ void barrier_rounds_kernel(float* out) {
    float v = threadIdx.x;
    for (int r = 0; r < kRounds; ++r) {
        v = v * 0.5f + 1.0f;
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
REGISTER_KERNEL(barrier_rounds_kernel, 1024, cooperative);

__global__ void shuffle_rounds_kernel(float* out) {
    float v = threadIdx.x;
    for (int r = 0; r < kRounds; ++r) v = __shfl_xor_sync(0xffffffffu, v, r & 31) * 0.5f + 1.0f;
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
REGISTER_KERNEL(shuffle_rounds_kernel, 1024, cooperative);

// CPU seconds of the process, user and system, over every thread.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class K>
double seconds(K kernel, int blocks, int threads, float* out) {
    launch(kernel, dim3(blocks), dim3(threads), 0, nullptr, out);  // warm-up: fiber stacks, pool threads
    cudaDeviceSynchronize();
    constexpr int kRepeat = 5;
    const double t0 = cpu_seconds();
    for (int i = 0; i < kRepeat; ++i) launch(kernel, dim3(blocks), dim3(threads), 0, nullptr, out);
    cudaDeviceSynchronize();
    return (cpu_seconds() - t0) / kRepeat;
}

int main() {
    const int total_threads = 512 * 256;
    std::vector<float> out(total_threads);
    std::printf("%d threads, %d rounds each; CPU time summed over cores\n", total_threads, kRounds);
    for (int block : {256, 1024}) {
        const int blocks = total_threads / block;
        const double syncs = static_cast<double>(total_threads) * kRounds;
        const double plain = seconds(plain_rounds_kernel, blocks, block, out.data());
        const double barrier = seconds(barrier_rounds_kernel, blocks, block, out.data());
        const double shuffle = seconds(shuffle_rounds_kernel, blocks, block, out.data());
        std::printf("block size %d\n", block);
        std::printf("  plain loop kernel:  %8.2f ms  %5.2f ns per thread-round\n", plain * 1e3, plain / syncs * 1e9);
        std::printf("  block barrier:      %8.2f ms  %5.1f ns per thread-barrier, ratio to plain %.1fx\n",
                    barrier * 1e3, (barrier - plain) / syncs * 1e9, barrier / plain);
        std::printf("  warp shuffle (xor): %8.2f ms  %5.1f ns per thread-shuffle, ratio to plain %.1fx\n",
                    shuffle * 1e3, (shuffle - plain) / syncs * 1e9, shuffle / plain);
    }
    return cudaGetLastError() == cudaSuccess ? 0 : 1;
}
