// Kernel registry and launch for the host backend.
//
// A kernel is registered once (at library load, like device code registered
// with the CUDA runtime) with its name, its launch bound and whether it uses
// barriers or warp operations. Plain kernels run as loops over their threads;
// cooperative kernels run each thread on a fiber of the block's scheduler,
// unless a host body is registered for them (simt/host_body.h).
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "simt/cuda_runtime.h"
#include "simt/host_body.h"
#include "simt/vocabulary.h"

namespace simt {

enum class kernel_kind { plain, cooperative };

// Floating-point mode a kernel runs in: IEEE, or subnormal inputs and
// results taken as zero (the device compiler's flush-to-zero option).
enum class fp_mode { ieee, flush_to_zero };

struct kernel_info {
    const char* name;
    int max_threads;           // the kernel's declared launch bound
    kernel_kind kind;
    size_t static_smem_bytes;  // shared memory the kernel declares statically
    fp_mode mode;
};

SIMT_API void register_kernel(const void* fn, const kernel_info& info);

struct kernel_registrar {
    kernel_registrar(const void* fn, const char* name, int max_threads, kernel_kind kind,
                     size_t static_smem_bytes = 0, fp_mode mode = fp_mode::ieee) {
        register_kernel(fn, kernel_info{name, max_threads, kind, static_smem_bytes, mode});
    }
};

// A launch as the executor sees it: the kernel's arguments live in a closure
// shared by every replay of a captured graph.
struct launch_request {
    const void* fn;
    dim3 grid;
    dim3 block;
    size_t dynamic_smem;
    cudaStream_t stream;
    std::shared_ptr<const void> closure;
    void (*run_thread)(const void* closure);      // one thread, coordinates already set
    void (*run_plain_block)(const void* closure); // every thread of the current block
    // Calls a host body registered for fn on a range of blocks.
    void (*run_host_blocks)(const void* closure, const void* body, const block_range& range);
};

SIMT_API void submit_launch(launch_request&& request);

template <class... P>
struct kernel_closure {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> args;

    static void run_thread(const void* c) {
        const auto* self = static_cast<const kernel_closure*>(c);
        std::apply(self->kernel, self->args);
    }
    static void run_plain_block(const void* c) {
        const auto* self = static_cast<const kernel_closure*>(c);
        const dim3 bd = simt_coords.block_dim;
        for (unsigned z = 0; z < bd.z; ++z)
            for (unsigned y = 0; y < bd.y; ++y)
                for (unsigned x = 0; x < bd.x; ++x) {
                    simt_coords.thread_idx = uint3{x, y, z};
                    std::apply(self->kernel, self->args);
                }
    }
    static void run_host_blocks(const void* c, const void* body, const block_range& range) {
        const auto* self = static_cast<const kernel_closure*>(c);
        const auto fn = reinterpret_cast<host_body<P...>>(body);
        std::apply([&](const auto&... args) { fn(range, args...); }, self->args);
    }
};

template <class... P, class... A>
void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream,
                   A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong number of arguments");
    using closure = kernel_closure<P...>;
    auto c = std::make_shared<closure>(closure{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)});
    submit_launch(launch_request{reinterpret_cast<const void*>(kernel), grid, block, dynamic_smem, stream,
                                 std::static_pointer_cast<const void>(c), &closure::run_thread,
                                 &closure::run_plain_block, &closure::run_host_blocks});
}

}  // namespace simt

#define SIMT_CONCAT2(a, b) a##b
#define SIMT_CONCAT(a, b) SIMT_CONCAT2(a, b)
// REGISTER_KERNEL(kernel, max_threads, plain|cooperative[, static shared bytes[, simt::fp_mode]])
#define SIMT_REGISTER_KERNEL(kernel, max_threads, kind, ...)                                  \
    static const ::simt::kernel_registrar SIMT_CONCAT(simt_kernel_registrar_, __COUNTER__){ \
        reinterpret_cast<const void*>(&kernel), #kernel, max_threads, ::simt::kernel_kind::kind, ##__VA_ARGS__}
