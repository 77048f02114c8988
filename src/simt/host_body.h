// Host bodies: plain C++ versions of warp-synchronous kernels for the CPU build.
//
// A cooperative kernel runs every thread on a fiber, so each barrier or
// shuffle costs a context switch per thread. Where that is the bottleneck, the
// CPU build may register a host body for one kernel instance (one function
// pointer, i.e. one template instance): a function that runs a range of whole
// blocks of that kernel with the kernel's own arguments, as ordinary loops,
// and produces the same bits as the fiber execution of the kernel.
//
//   // src/<subsystem>/<name>_kernels.h, included by <name>.cu and by the body's
//   // file: the kernel declared once, and the geometry both sides rely on.
//   namespace stimfield::scale_kernels {
//   constexpr int kThreads = 256;
//   }
//   template <int K>
//   __global__ void scale_kernel(int n, const float* x, float* y);
//
//   // src/<subsystem>/<name>_host.cpp, built into the CPU variant only:
//   #include "<subsystem>/<name>_kernels.h"
//   #include "simt/host_body.h"
//   namespace {
//   using stimfield::scale_kernels::kThreads;
//   template <int K>
//   void scale_host(const simt::block_range& r, int n, const float* x, float* y) {
//       for (uint64_t b = r.begin; b < r.end; ++b) { ... every thread of block b ... }
//   }
//   }  // namespace
//   SIMT_REGISTER_HOST_BODY((scale_kernel<1>), (scale_host<1>));
//
// The body's parameters after the block range are exactly the kernel's, so a
// body that drifts from the declaration does not compile. The .cu file
// defines the kernel (with its launch bounds), registers and launches it as
// always; a definition that differs from the declaration is a second
// overload, which neither REGISTER_KERNEL nor launch() can resolve, so that
// does not compile either.
//
// Execution: a launch of a kernel with a host body is validated, ordered on
// its stream, captured into graphs and keeps its arguments alive exactly as
// before. Its blocks are handed out in contiguous ranges to the worker
// threads, as for plain kernels, and each range is one call of the body, with
// simt_coords holding the launch's grid and block dimensions and the range's
// dynamic shared memory. An exception from the body faults the launch like a
// fault of a block (the first of its range is named).
//
// Switch: set_host_bodies(false) makes every later launch run the kernel
// itself on fibers (the reference); true (the default) uses the registered
// bodies again. The choice is made when a launch is issued: work already
// queued, and graphs captured earlier, keep the path chosen when their
// launches were made. From Python: stimfield.cpu.runtime.set_host_bodies,
// host_bodies_enabled and the context manager host_bodies(enabled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simt/cuda_runtime.h"

namespace simt {

// Blocks [begin, end) of a launch, by linear index (x fastest, then y, z):
// blockIdx.x == b % grid.x for a block b of a one-dimensional grid.
struct block_range {
    dim3 grid;
    dim3 block;
    uint64_t begin;
    uint64_t end;
};

SIMT_API void register_host_body_erased(const void* kernel, const void* body);
// The body registered for a kernel while host bodies are enabled; null otherwise.
SIMT_API const void* active_host_body(const void* kernel);
SIMT_API void set_host_bodies(bool enabled);
SIMT_API bool host_bodies_enabled();

// Vector paths: a body may use the processor's vector instructions (AVX2,
// FMA and F16C on x86-64) for loops whose lanes it can run side by side, with
// the same operations per lane and the same bits as its scalar loops.
// host_simd() is true when the processor has them and set_host_simd has not
// turned them off (it is on by default); bodies read it when they run, and
// the scalar loops stay for other processors and for tests.
SIMT_API void set_host_simd(bool enabled);
SIMT_API bool host_simd();

// Streaming stores: an output of at least streaming_bytes() (4 MiB unless
// set_streaming_bytes changed it; tests lower it to reach these paths on
// small inputs) is written past the caches (non-temporal stores) by the
// vector paths that support it. Such an output no longer fits the caches
// beside the kernel's other operands, so the next kernel reads it from memory
// either way, and a cached store would first read every line it writes. Only
// outputs written whole, not updated in place, and aligned for whole-register
// stores qualify. A body that streams ends with a store fence, so that its
// writes are visible to whichever thread runs next. The bits are the same.
SIMT_API void set_streaming_bytes(size_t bytes);
SIMT_API size_t streaming_bytes();

inline bool streaming_output(const void* out, size_t bytes, size_t alignment) {
    return bytes >= streaming_bytes() && reinterpret_cast<uintptr_t>(out) % alignment == 0;
}

// The column indices j[0..3] of a sparse row, for a vector path that loads
// the four entries they address one by one: read two per 64-bit load and
// split in registers (loads, not arithmetic, bound such loops). Column
// indices are never negative, so the zero-extended halves are the indices.
inline void columns4(const int* j, uint32_t (&c)[4]) {
    uint64_t j01;
    uint64_t j23;
    std::memcpy(&j01, j, sizeof j01);
    std::memcpy(&j23, j + 2, sizeof j23);
    c[0] = static_cast<uint32_t>(j01);
    c[1] = static_cast<uint32_t>(j01 >> 32);
    c[2] = static_cast<uint32_t>(j23);
    c[3] = static_cast<uint32_t>(j23 >> 32);
}

template <class... P>
using host_body = void (*)(const block_range&, P...);

template <class... P>
void register_host_body(void (*kernel)(P...), host_body<P...> body) {
    register_host_body_erased(reinterpret_cast<const void*>(kernel), reinterpret_cast<const void*>(body));
}

struct host_body_registrar {
    template <class... P>
    host_body_registrar(void (*kernel)(P...), host_body<P...> body) {
        register_host_body(kernel, body);
    }
};

}  // namespace simt

#define SIMT_HOST_BODY_CONCAT2(a, b) a##b
#define SIMT_HOST_BODY_CONCAT(a, b) SIMT_HOST_BODY_CONCAT2(a, b)
// SIMT_REGISTER_HOST_BODY(kernel, body): parenthesise template instances.
#define SIMT_REGISTER_HOST_BODY(kernel, body)                                                        \
    static const ::simt::host_body_registrar SIMT_HOST_BODY_CONCAT(simt_host_body_, __COUNTER__){ \
        &kernel, &body}
