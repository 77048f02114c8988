// Cost per thread of a block barrier and of a warp shuffle on the host
// backend, each against a plain (barrier-free) kernel doing the same
// arithmetic in the same run.
//   cmake -S bench/simt -B build/bench-simt && cmake --build build/bench-simt && build/bench-simt/simt_bench
#include <chrono>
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
REGISTER_KERNEL(plain_rounds_kernel, 256, plain);

__global__ void barrier_rounds_kernel(float* out) {
    float v = threadIdx.x;
    for (int r = 0; r < kRounds; ++r) {
        v = v * 0.5f + 1.0f;
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
REGISTER_KERNEL(barrier_rounds_kernel, 256, cooperative);

__global__ void shuffle_rounds_kernel(float* out) {
    float v = threadIdx.x;
    for (int r = 0; r < kRounds; ++r) v = __shfl_xor_sync(0xffffffffu, v, r & 31) * 0.5f + 1.0f;
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
REGISTER_KERNEL(shuffle_rounds_kernel, 256, cooperative);

template <class K>
double seconds(K kernel, int blocks, float* out) {
    launch(kernel, dim3(blocks), dim3(256), 0, nullptr, out);  // warm-up: fiber stacks, pool threads
    cudaDeviceSynchronize();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) launch(kernel, dim3(blocks), dim3(256), 0, nullptr, out);
    cudaDeviceSynchronize();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
}

int main() {
    const int blocks = 512;
    const double threads = blocks * 256.0, syncs = threads * kRounds;
    std::vector<float> out(blocks * 256);
    const double plain = seconds(plain_rounds_kernel, blocks, out.data());
    const double barrier = seconds(barrier_rounds_kernel, blocks, out.data());
    const double shuffle = seconds(shuffle_rounds_kernel, blocks, out.data());
    std::printf("threads %.0f, %d rounds each\n", threads, kRounds);
    std::printf("plain loop kernel:   %8.2f ms  (%.2f ns per thread-round)\n", plain * 1e3, plain / syncs * 1e9);
    std::printf("block barrier:       %8.2f ms  %.1f ns per thread-barrier, ratio to plain %.1fx\n",
                barrier * 1e3, (barrier - plain) / syncs * 1e9, barrier / plain);
    std::printf("warp shuffle (xor):  %8.2f ms  %.1f ns per thread-shuffle, ratio to plain %.1fx\n",
                shuffle * 1e3, (shuffle - plain) / syncs * 1e9, shuffle / plain);
    return cudaGetLastError() == cudaSuccess ? 0 : 1;
}
