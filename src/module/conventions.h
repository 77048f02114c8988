// Call conventions shared by every entry point: the device-error check, the
// raw array form handed to host launchers, the default launch geometry, the
// fixed eight-pointer block argument with the dispatch over block widths, and
// the move-only resource owners.
//
// Host-only and free of binding headers, so that both the .cu sources and the
// binding files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/runtime_api.h"

namespace stimfield {

// Throws std::runtime_error "<tag> CUDA error (<what>): <runtime error text>"
// unless code is cudaSuccess.
void check_cuda(cudaError_t code, const char* tag, const char* what);

// Runs f and returns its result. A failed checked call inside it has been
// reported by its exception, so it is taken off the thread's last error before
// the exception leaves: otherwise the next launch check (of this object's next
// call, say) would report the same failure again.
template <class F>
decltype(auto) report_once(F&& f) {
    try {
        return f();
    } catch (const std::runtime_error&) {
        (void)cudaGetLastError();
        throw;
    }
}

// A converted array argument: the address of element 0 and the extents.
// Launchers validate shapes on this form before enqueuing work.
template <class T, int N>
struct array_ref {
    T* data;
    int64_t shape[N];
};

// The stream argument arrives as a 64-bit signed integer carrying the handle.
inline cudaStream_t as_stream(int64_t handle) {
    return reinterpret_cast<cudaStream_t>(static_cast<intptr_t>(handle));
}

// Default launch geometry: one thread per item in 256-thread blocks.
constexpr unsigned default_block = 256;

// Number of default blocks for n > 0 items, computed in 64 bits.
inline unsigned default_grid(int64_t n) {
    return static_cast<unsigned>((n + (default_block - 1)) / default_block);
}

// Per-placement arrays reach block kernels as exactly eight pointers passed
// by value; entries past the block width are null.
template <class T>
struct ptr8 {
    T* p[8];
};

// Fills entries 0..k-1 from src and nulls the rest. k must not exceed 8.
template <class T>
ptr8<T> make_ptr8(T* const* src, int k) {
    ptr8<T> out{};
    for (int j = 0; j < 8; ++j) out.p[j] = j < k ? src[j] : nullptr;
    return out;
}

// The element-0 addresses of a per-placement list; entries past the list's
// length (at most 8 are used) are null.
template <class T, int N>
ptr8<T> make_ptr8(const std::vector<array_ref<T, N>>& list) {
    ptr8<T> out{};
    for (size_t j = 0; j < list.size() && j < 8; ++j) out.p[j] = list[j].data;
    return out;
}

// Calls f with std::integral_constant<int, k> when k is one of Widths,
// otherwise throws std::invalid_argument(unsupported).
template <int... Widths, class F>
void dispatch_width(size_t k, const char* unsupported, F&& f) {
    const bool done = ((k == static_cast<size_t>(Widths) ? (f(std::integral_constant<int, Widths>{}), true) : false) ||
                       ...);
    if (!done) throw std::invalid_argument(unsupported);
}

// Any block width 1..8.
template <class F>
void with_width(size_t k, const char* unsupported, F&& f) {
    dispatch_width<1, 2, 3, 4, 5, 6, 7, 8>(k, unsupported, std::forward<F>(f));
}

// The block sizes of the solver and the V-cycle: 1, 2, 4, 8.
template <class F>
void with_block_width(size_t k, const char* unsupported, F&& f) {
    dispatch_width<1, 2, 4, 8>(k, unsupported, std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Resource owners. Each holds one resource, releases it once (on destruction
// or reset) without checking the result, then holds null. Acquisition is
// checked through check_cuda with the caller's tag and what-string.
// ---------------------------------------------------------------------------

// Move-only holder of a handle. A value-initialised Handle is null; Release
// frees a handle and ignores a null one and the result.
template <class Handle, class Release>
class owner {
public:
    owner() = default;
    explicit owner(Handle h) noexcept : h_(h) {}
    ~owner() { reset(); }
    owner(owner&& o) noexcept : h_(std::exchange(o.h_, Handle{})) {}
    owner& operator=(owner&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, Handle{}));
        return *this;
    }
    owner(const owner&) = delete;
    owner& operator=(const owner&) = delete;

    // Releases the held handle, then holds h (null by default).
    void reset(Handle h = Handle{}) noexcept {
        Release{}(h_);
        h_ = h;
    }
    const Handle& handle() const { return h_; }

private:
    Handle h_{};
};

template <class T>
struct memory_span {
    T* ptr;
    size_t size;
};

struct free_device {
    template <class T>
    void operator()(const memory_span<T>& m) const noexcept {
        if (m.ptr) (void)cudaFree(m.ptr);
    }
};

struct free_host {
    template <class T>
    void operator()(const memory_span<T>& m) const noexcept {
        if (m.ptr) (void)cudaFreeHost(m.ptr);
    }
};

struct destroy_stream {
    void operator()(cudaStream_t s) const noexcept {
        if (s) (void)cudaStreamDestroy(s);
    }
};

struct destroy_event {
    void operator()(cudaEvent_t e) const noexcept {
        if (e) (void)cudaEventDestroy(e);
    }
};

struct graph_handles {
    cudaGraph_t graph;
    cudaGraphExec_t exec;
};

struct destroy_graph {
    void operator()(const graph_handles& g) const noexcept {
        if (g.exec) (void)cudaGraphExecDestroy(g.exec);
        if (g.graph) (void)cudaGraphDestroy(g.graph);
    }
};

// Device buffer of n elements of 2, 4 or 8 bytes (half, int32, float32, float64).
template <class T>
class device_buffer : public owner<memory_span<T>, free_device> {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "device buffers hold 2-, 4- or 8-byte elements");

public:
    device_buffer() = default;
    device_buffer(size_t n, const char* tag, const char* what) {
        void* p = nullptr;
        check_cuda(cudaMalloc(&p, n * sizeof(T)), tag, what);
        this->reset({static_cast<T*>(p), n});
    }
    T* get() const { return this->handle().ptr; }
    size_t size() const { return this->handle().size; }
};

// Allocates n elements and copies them from a caller's device array; a failed
// copy frees the new buffer before the error propagates. what_copy defaults to
// what_alloc.
template <class T>
device_buffer<T> copy_of(const T* src, size_t n, const char* tag, const char* what_alloc,
                         const char* what_copy = nullptr) {
    device_buffer<T> b(n, tag, what_alloc);
    if (n > 0)
        check_cuda(cudaMemcpy(b.get(), src, n * sizeof(T), cudaMemcpyDeviceToDevice), tag,
                   what_copy ? what_copy : what_alloc);
    return b;
}

// Page-locked host buffer of n float64, a valid target of asynchronous
// device-to-host copies, also inside a captured graph.
class pinned_buffer : public owner<memory_span<double>, free_host> {
public:
    pinned_buffer() = default;
    pinned_buffer(size_t n, const char* tag, const char* what) {
        void* p = nullptr;
        check_cuda(cudaHostAlloc(&p, n * sizeof(double), 0), tag, what);
        reset({static_cast<double*>(p), n});
    }
    double* get() const { return handle().ptr; }
    size_t size() const { return handle().size; }
};

class stream_owner : public owner<cudaStream_t, destroy_stream> {
public:
    stream_owner() = default;
    stream_owner(unsigned flags, const char* tag, const char* what) {
        cudaStream_t s = nullptr;
        check_cuda(cudaStreamCreateWithFlags(&s, flags), tag, what);
        reset(s);
    }
    cudaStream_t get() const { return handle(); }
};

class event_owner : public owner<cudaEvent_t, destroy_event> {
public:
    event_owner() = default;
    event_owner(unsigned flags, const char* tag, const char* what) {
        cudaEvent_t e = nullptr;
        check_cuda(cudaEventCreateWithFlags(&e, flags), tag, what);
        reset(e);
    }
    cudaEvent_t get() const { return handle(); }
};

// A captured graph and its executable. The capture and instantiation are
// done by the solver, which hands both handles over with adopt().
class graph_owner : public owner<graph_handles, destroy_graph> {
public:
    // Takes ownership of both handles, releasing any previously held ones.
    void adopt(cudaGraph_t graph, cudaGraphExec_t exec) noexcept { reset({graph, exec}); }
    cudaGraph_t graph() const { return handle().graph; }
    cudaGraphExec_t exec() const { return handle().exec; }
    explicit operator bool() const { return handle().exec != nullptr; }
};

// Stream-ordered temporary of n elements: cudaMallocAsync on the stream at
// construction, cudaFreeAsync on the same stream at release(), both checked.
// If the scope is left without a successful release() (an exception, or the
// checked free itself failed), the destructor frees it unchecked.
template <class T>
class stream_buffer {
public:
    stream_buffer(size_t n, cudaStream_t stream, const char* tag, const char* what) : stream_(stream) {
        void* p = nullptr;
        check_cuda(cudaMallocAsync(&p, n * sizeof(T), stream), tag, what);
        ptr_ = static_cast<T*>(p);
    }
    ~stream_buffer() {
        if (ptr_) (void)cudaFreeAsync(ptr_, stream_);
    }
    stream_buffer(const stream_buffer&) = delete;
    stream_buffer& operator=(const stream_buffer&) = delete;

    // A zero-byte allocation may come back null; there is nothing to free then.
    void release(const char* tag, const char* what) {
        if (ptr_) check_cuda(cudaFreeAsync(ptr_, stream_), tag, what);
        ptr_ = nullptr;
    }
    T* get() const { return ptr_; }

private:
    T* ptr_ = nullptr;
    cudaStream_t stream_;
};

}  // namespace stimfield
