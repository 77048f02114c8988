// Device, stream-ordered and pinned memory, copies and fills. Device memory is
// host memory; allocations are tracked so that frees of foreign pointers fail
// as on a GPU and tests can count what is still live.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "simt/internal.h"
#include "simt/testing.h"

namespace simt {
namespace {

constexpr size_t kAlignment = 256;  // cudaMalloc's documented minimum alignment
// Allocations from this size on are mapped pages of their own, returned to the
// system when freed, as a GPU's memory is. Through the C heap, a freed
// block's pages would stay with the process, and every large free would raise
// the heap's mapping threshold for the host's own arrays (which then fragment
// the heap instead of being unmapped when freed). Under AddressSanitizer every
// block stays on the heap, where its bounds are guarded.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMappedFrom = SIZE_MAX;
#else
constexpr size_t kMappedFrom = size_t{1} << 20;
#endif

struct allocation {
    memory_kind kind;
    size_t mapped;  // bytes mapped, 0 for the C heap
};

std::mutex g_memory_lock;
std::unordered_map<void*, allocation>& allocations() {
    static auto* map = new std::unordered_map<void*, allocation>();
    return *map;
}

bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

}  // namespace

void* allocate(size_t size, memory_kind kind) {
    const size_t rounded = ((size ? size : 1) + kAlignment - 1) / kAlignment * kAlignment;
    size_t mapped = 0;
    void* p = nullptr;
    if (rounded >= kMappedFrom) {
        p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        mapped = rounded;
    } else {
        p = std::aligned_alloc(kAlignment, rounded);
        if (!p) return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_memory_lock);
    allocations()[p] = allocation{kind, mapped};
    return p;
}

bool release(void* ptr, memory_kind kind) {
    size_t mapped = 0;
    {
        std::lock_guard<std::mutex> guard(g_memory_lock);
        auto it = allocations().find(ptr);
        if (it == allocations().end()) return false;
        const bool device_like = it->second.kind != memory_kind::pinned;
        if (device_like != (kind != memory_kind::pinned)) return false;
        mapped = it->second.mapped;
        allocations().erase(it);
    }
    if (mapped)
        munmap(ptr, mapped);
    else
        std::free(ptr);
    return true;
}

size_t live_allocations() {
    std::lock_guard<std::mutex> guard(g_memory_lock);
    return allocations().size();
}

}  // namespace simt

using namespace simt;

namespace {

// Frees wait for the whole device, as a GPU's do, so that queued work never
// touches memory that is released under it.
cudaError_t device_wide_sync() {
    std::unique_lock<std::mutex> guard(simt::lock());
    if (cudaError_t e = check_unsafe_during_capture_locked()) return fail(e);
    wait_all_idle_locked(guard);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (!ptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaMalloc")) return fail(e);
    {
        std::lock_guard<std::mutex> guard(simt::lock());
        if (cudaError_t e = check_unsafe_during_capture_locked()) return fail(e);
    }
    if (cudaError_t s = sticky_error()) return fail(s);
    void* p = allocate(size, memory_kind::device);
    if (!p) return fail(cudaErrorMemoryAllocation);
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    if (cudaError_t e = entry_status("cudaFree")) return fail(e);
    if (!ptr) return cudaSuccess;
    if (cudaError_t e = device_wide_sync()) return e;
    if (!release(ptr, memory_kind::device)) return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
    if (!ptr || flags != cudaHostAllocDefault) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaHostAlloc")) return fail(e);
    {
        std::lock_guard<std::mutex> guard(simt::lock());
        if (cudaError_t e = check_unsafe_during_capture_locked()) return fail(e);
    }
    void* p = allocate(size, memory_kind::pinned);
    if (!p) return fail(cudaErrorMemoryAllocation);
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
    if (cudaError_t e = entry_status("cudaFreeHost")) return fail(e);
    if (!ptr) return cudaSuccess;
    if (cudaError_t e = device_wide_sync()) return e;
    if (!release(ptr, memory_kind::pinned)) return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}

cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream) {
    if (!ptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaMallocAsync")) return fail(e);
    std::lock_guard<std::mutex> guard(simt::lock());
    auto s = find_stream(stream);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (s->capture && s->capture->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
    if (cudaError_t st = sticky_error()) return fail(st);
    // The memory is usable by all work enqueued after this call; a captured
    // allocation keeps its address for every replay and belongs to the graph.
    void* p = allocate(size, memory_kind::stream_ordered);
    if (!p) return fail(cudaErrorMemoryAllocation);
    if (s->capture) s->capture->memory->ptrs.push_back(p);
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
    if (cudaError_t e = entry_status("cudaFreeAsync")) return fail(e);
    std::lock_guard<std::mutex> guard(simt::lock());
    auto s = find_stream(stream);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (!ptr) return cudaSuccess;
    if (s->capture) {
        auto& owned = s->capture->memory->ptrs;
        for (void* p : owned)
            if (p == ptr) return cudaSuccess;  // released with the graph
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    operation op;
    op.skip_after_fault = false;  // memory is released even in a faulted context
    op.work = [ptr] { release(ptr, memory_kind::stream_ordered); };
    return enqueue_locked(s, std::move(op));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = entry_status("cudaMemcpyAsync")) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    operation op;
    op.work = [dst, src, count] { std::memmove(dst, src, count); };
    return enqueue(stream, std::move(op));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    if (cudaError_t e = entry_status("cudaMemsetAsync")) return fail(e);
    if (count == 0) return cudaSuccess;
    if (!ptr) return fail(cudaErrorInvalidValue);
    operation op;
    op.work = [ptr, value, count] { std::memset(ptr, value, count); };
    return enqueue(stream, std::move(op));
}

namespace {

// A synchronous copy or fill: ordered on the legacy stream (so after prior
// work of blocking streams), and the host waits for it.
cudaError_t run_on_legacy_and_wait(std::function<void()> work) {
    std::unique_lock<std::mutex> guard(simt::lock());
    if (cudaError_t e = check_unsafe_during_capture_locked()) return fail(e);
    auto legacy = find_stream(nullptr);
    operation op;
    op.work = std::move(work);
    if (cudaError_t e = enqueue_locked(legacy, std::move(op))) return e;
    wait_idle_locked(guard, legacy);
    if (cudaError_t s = sticky_error()) return fail(s);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = entry_status("cudaMemcpy")) return fail(e);
    if (count && (!dst || !src)) return fail(cudaErrorInvalidValue);
    return run_on_legacy_and_wait([dst, src, count] { if (count) std::memmove(dst, src, count); });
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (cudaError_t e = entry_status("cudaMemset")) return fail(e);
    if (count && !ptr) return fail(cudaErrorInvalidValue);
    return run_on_legacy_and_wait([ptr, value, count] { if (count) std::memset(ptr, value, count); });
}
