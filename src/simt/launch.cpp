// Kernel registry and launch submission: kernels register at library load;
// a launch is checked against the kernel and a GPU's limits, then enqueued
// on its stream, where it runs on the worker pool (pool.cpp).
#include "simt/execution.h"

namespace simt {

namespace {

std::mutex& registry_lock() {
    static auto* m = new std::mutex();
    return *m;
}
std::unordered_map<const void*, kernel_info>& kernels() {
    static auto* map = new std::unordered_map<const void*, kernel_info>();
    return *map;
}

}  // namespace

void register_kernel(const void* fn, const kernel_info& info) {
    std::lock_guard<std::mutex> guard(registry_lock());
    kernels()[fn] = info;
}

const kernel_info* find_kernel(const void* fn) {
    std::lock_guard<std::mutex> guard(registry_lock());
    auto it = kernels().find(fn);
    return it == kernels().end() ? nullptr : &it->second;
}

namespace {

// Why a launch of `info` (null: an unregistered kernel) must be refused; cudaSuccess if it may be enqueued.
cudaError_t launch_refusal(const launch_request& request, const kernel_info* info) {
    const dim3 g = request.grid, b = request.block;
    if (!info) return cudaErrorInvalidDeviceFunction;
    if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535u || g.z > 65535u || b.x == 0 ||
        b.y == 0 || b.z == 0 || b.x > 1024u || b.y > 1024u || b.z > 64u ||
        static_cast<uint64_t>(b.x) * b.y * b.z > 1024u)
        return cudaErrorInvalidConfiguration;
    if (static_cast<int64_t>(b.x) * b.y * b.z > info->max_threads) return cudaErrorLaunchOutOfResources;
    if (request.dynamic_smem + info->static_smem_bytes > kMaxSharedBytes) return cudaErrorInvalidValue;
    return sticky_error();
}

}  // namespace

void submit_launch(launch_request&& request) {
    // An injected failure is a refused launch like any other: it also invalidates a capture.
    cudaError_t status = entry_status("cudaLaunchKernel");
    if (status != cudaSuccess && forked_child()) {  // no runtime lock may be taken there
        fail(status);
        return;
    }
    const kernel_info* info = find_kernel(request.fn);
    if (status == cudaSuccess) status = launch_refusal(request, info);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(request.stream);
    if (status == cudaSuccess && !s) status = cudaErrorInvalidResourceHandle;
    if (status != cudaSuccess) {
        if (s && s->capture) s->capture->invalidated = true;  // a failed launch invalidates a capture
        fail(status);
        return;
    }
    // The path is chosen now, so that queued work and captured graphs keep it.
    const void* body = active_host_body(request.fn);
    auto shared = std::make_shared<const launch_request>(std::move(request));
    operation op;
    op.work = [shared, info, body] {
        std::string message;
        const bool timing = kernel_timing_enabled();
        const auto start = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (!execute_launch(*shared, *info, body, message)) set_fault(cudaErrorLaunchFailure, message);
        if (timing) record_time(*info, body != nullptr, std::chrono::steady_clock::now() - start);
    };
    enqueue_locked(s, std::move(op));
}

}  // namespace simt
