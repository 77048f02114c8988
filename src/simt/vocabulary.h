// Device-side vocabulary of CUDA C++ for kernels compiled by the host compiler.
// Every kernel thread sees its coordinates through thread-local state that the
// simt executor sets before it runs the thread; barriers and warp operations
// hand control to the block's fiber scheduler.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>

#include "simt/cuda_runtime.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// Shared memory: one instance per block in flight. A block runs entirely on
// one OS thread, so thread-local storage is exactly block-local. The
// sanitizer build makes static shared memory ordinary statics instead, which
// AddressSanitizer surrounds with guards, and runs the blocks of kernels that
// declare static shared memory one at a time.
#if defined(__SANITIZE_ADDRESS__)
#  define __shared__ static
#else
#  define __shared__ static __thread
#endif

namespace simt {

struct block_state;
struct fiber;

// Coordinates of the kernel thread running on this OS thread.
struct thread_coords {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned char* dynamic_smem;
    block_state* block;  // null while a kernel runs as a plain loop
    fiber* current;
};

}  // namespace simt

extern "C" SIMT_API __thread simt::thread_coords simt_coords;

namespace simt {

// Sync points take the calling kernel thread's fiber (null in a plain loop);
// the kernel already holds the address of its coordinates, so passing it
// saves the library a thread-local lookup per call.
SIMT_API int sync_threads_count(fiber* current, int predicate);
SIMT_API void sync_warp(fiber* current, unsigned mask);
enum class shuffle_kind : int { index = 0, up = 1, down = 2, bfly = 3 };
SIMT_API uint64_t shuffle_bits(fiber* current, unsigned mask, uint64_t bits, shuffle_kind kind, int arg, int width);

template <class T>
inline T shuffle(unsigned mask, T v, shuffle_kind kind, int arg, int width) {
    static_assert(sizeof(T) <= 8, "warp shuffles move at most 8 bytes");
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    bits = shuffle_bits(simt_coords.current, mask, bits, kind, arg, width);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}

}  // namespace simt

#define threadIdx (simt_coords.thread_idx)
#define blockIdx (simt_coords.block_idx)
#define blockDim (simt_coords.block_dim)
#define gridDim (simt_coords.grid_dim)
constexpr int warpSize = 32;

// Dynamic shared memory of the running block, as an array of T.
#define SIMT_DYNAMIC_SHARED(T, name) T* name = reinterpret_cast<T*>(simt_coords.dynamic_smem)

// Barriers
inline void __syncthreads() { simt::sync_threads_count(simt_coords.current, 0); }
inline int __syncthreads_count(int predicate) { return simt::sync_threads_count(simt_coords.current, predicate); }
inline int __syncthreads_and(int predicate) {
    return simt::sync_threads_count(simt_coords.current, predicate) ==
           static_cast<int>(blockDim.x * blockDim.y * blockDim.z);
}
inline int __syncthreads_or(int predicate) { return simt::sync_threads_count(simt_coords.current, predicate) != 0; }
inline void __syncwarp(unsigned mask = 0xffffffffu) { simt::sync_warp(simt_coords.current, mask); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Warp shuffles
template <class T>
inline T __shfl_sync(unsigned mask, T v, int src_lane, int width = warpSize) {
    return simt::shuffle(mask, v, simt::shuffle_kind::index, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {
    return simt::shuffle(mask, v, simt::shuffle_kind::up, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {
    return simt::shuffle(mask, v, simt::shuffle_kind::down, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = warpSize) {
    return simt::shuffle(mask, v, simt::shuffle_kind::bfly, lane_mask, width);
}

// Integer atomics: relaxed, device scope. Blocks run on several OS threads.
template <class T>
inline T atomicAdd(T* address, T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "integer atomics only");
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
float atomicAdd(float*, float) = delete;   // no floating-point atomics: sums must be reproducible
double atomicAdd(double*, double) = delete;
template <class T>
inline T atomicMax(T* address, T value) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (old < value &&
           !__atomic_compare_exchange_n(address, &old, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
template <class T>
inline T atomicMin(T* address, T value) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (value < old &&
           !__atomic_compare_exchange_n(address, &old, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
template <class T>
inline T atomicCAS(T* address, T compare, T value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
template <class T>
inline T atomicExch(T* address, T value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}

// A store that other threads of the launch may make to the same element with
// the same value (a flag set by whichever thread finds it): a plain store on a
// GPU, a relaxed atomic here, where those threads are OS threads and plain
// stores to one location would be a data race.
template <class T>
inline void store_relaxed(T* address, T value) {
    __atomic_store_n(address, value, __ATOMIC_RELAXED);
}

// Built-in vector type of four int32, 16-byte aligned so that one load moves a row.
struct __align__(16) int4 {
    int x, y, z, w;
};
inline int4 make_int4(int x, int y, int z, int w) { return int4{x, y, z, w}; }
// Float vectors of two and four, aligned to their size for single 8- and 16-byte loads.
struct __align__(8) float2 {
    float x, y;
};
struct __align__(16) float4 {
    float x, y, z, w;
};

// Read-only data path: on the host an ordinary load.
template <class T>
inline T __ldg(const T* p) { return *p; }

// Bit manipulation
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}
inline float __int_as_float(int x) { float f; std::memcpy(&f, &x, 4); return f; }
inline int __float_as_int(float f) { int x; std::memcpy(&x, &f, 4); return x; }
inline float __uint_as_float(unsigned x) { float f; std::memcpy(&f, &x, 4); return f; }
inline unsigned __float_as_uint(float f) { unsigned x; std::memcpy(&x, &f, 4); return x; }
inline double __longlong_as_double(long long x) { double d; std::memcpy(&d, &x, 8); return d; }
inline long long __double_as_longlong(double d) { long long x; std::memcpy(&x, &d, 8); return x; }

// min/max overloads of the device library
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }

namespace simt {
// Subnormal inputs and results count as zero, as in the device's flush-to-zero mode.
inline float flush_to_zero(float x) {
    return (fabsf(x) < 1.17549435e-38f) ? copysignf(0.0f, x) : x;
}
}  // namespace simt

// Approximate reciprocal square root with flush-to-zero; on the host it is
// computed to full float precision, within the device's error bound.
inline float rsqrtf(float x) { return simt::flush_to_zero(1.0f / sqrtf(simt::flush_to_zero(x))); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }

// 1 / sqrt(a^2 + b^2 + c^2) without overflow or underflow in the squares.
inline double rnorm3d(double a, double b, double c) {
    const double m = fmax(fabs(a), fmax(fabs(b), fabs(c)));
    if (m == 0.0) return INFINITY;
    if (isinf(m)) return 0.0;
    if (isnan(m)) return m;
    const double x = a / m, y = b / m, z = c / m;
    return 1.0 / (m * sqrt(x * x + y * y + z * z));
}
inline double norm3d(double a, double b, double c) { return 1.0 / rnorm3d(a, b, c); }

#include "simt/half.h"
