// Call conventions shared by every entry point: the device-error check, the
// raw array form handed to host launchers, the default launch geometry, the
// fixed eight-pointer block argument and the move-only resource owners.
//
// Host-only and free of binding headers, so that both the .cu sources and the
// binding files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "device/runtime_api.h"

namespace stimfield {

// Throws std::runtime_error "<tag> CUDA error (<what>): <runtime error text>"
// unless code is cudaSuccess.
void check_cuda(cudaError_t code, const char* tag, const char* what);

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

// ---------------------------------------------------------------------------
// Resource owners. Each holds one resource, releases it once (on destruction
// or reset) without checking the result, then holds null. Acquisition is
// checked through check_cuda with the caller's tag and what-string.
// ---------------------------------------------------------------------------

// Device buffer of n elements of 4 or 8 bytes.
template <class T>
class device_buffer {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "device buffers hold 4- or 8-byte elements");

public:
    device_buffer() = default;
    device_buffer(size_t n, const char* tag, const char* what) {
        void* p = nullptr;
        check_cuda(cudaMalloc(&p, n * sizeof(T)), tag, what);
        ptr_ = static_cast<T*>(p);
        size_ = n;
    }
    // Allocates n elements and copies them from a caller's device array; a
    // failed copy frees the new buffer before the error propagates.
    static device_buffer copy_of(const T* src, size_t n, const char* tag, const char* what_alloc,
                                 const char* what_copy) {
        device_buffer b(n, tag, what_alloc);
        check_cuda(cudaMemcpy(b.ptr_, src, n * sizeof(T), cudaMemcpyDeviceToDevice), tag, what_copy);
        return b;
    }
    ~device_buffer() { reset(); }
    device_buffer(device_buffer&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    device_buffer& operator=(device_buffer&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = std::exchange(o.ptr_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    device_buffer(const device_buffer&) = delete;
    device_buffer& operator=(const device_buffer&) = delete;

    void reset() noexcept {
        if (ptr_) (void)cudaFree(ptr_);
        ptr_ = nullptr;
        size_ = 0;
    }
    T* get() const { return ptr_; }
    size_t size() const { return size_; }

private:
    T* ptr_ = nullptr;
    size_t size_ = 0;
};

// Page-locked host buffer of n float64, a valid target of asynchronous
// device-to-host copies, also inside a captured graph.
class pinned_buffer {
public:
    pinned_buffer() = default;
    pinned_buffer(size_t n, const char* tag, const char* what) {
        void* p = nullptr;
        check_cuda(cudaHostAlloc(&p, n * sizeof(double), 0), tag, what);
        ptr_ = static_cast<double*>(p);
        size_ = n;
    }
    ~pinned_buffer() { reset(); }
    pinned_buffer(pinned_buffer&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    pinned_buffer& operator=(pinned_buffer&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = std::exchange(o.ptr_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    pinned_buffer(const pinned_buffer&) = delete;
    pinned_buffer& operator=(const pinned_buffer&) = delete;

    void reset() noexcept {
        if (ptr_) (void)cudaFreeHost(ptr_);
        ptr_ = nullptr;
        size_ = 0;
    }
    double* get() const { return ptr_; }
    size_t size() const { return size_; }

private:
    double* ptr_ = nullptr;
    size_t size_ = 0;
};

class stream_owner {
public:
    stream_owner() = default;
    stream_owner(unsigned flags, const char* tag, const char* what) {
        check_cuda(cudaStreamCreateWithFlags(&s_, flags), tag, what);
    }
    ~stream_owner() { reset(); }
    stream_owner(stream_owner&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    stream_owner& operator=(stream_owner&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::exchange(o.s_, nullptr);
        }
        return *this;
    }
    stream_owner(const stream_owner&) = delete;
    stream_owner& operator=(const stream_owner&) = delete;

    void reset() noexcept {
        if (s_) (void)cudaStreamDestroy(s_);
        s_ = nullptr;
    }
    cudaStream_t get() const { return s_; }

private:
    cudaStream_t s_ = nullptr;
};

class event_owner {
public:
    event_owner() = default;
    event_owner(unsigned flags, const char* tag, const char* what) {
        check_cuda(cudaEventCreateWithFlags(&e_, flags), tag, what);
    }
    ~event_owner() { reset(); }
    event_owner(event_owner&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    event_owner& operator=(event_owner&& o) noexcept {
        if (this != &o) {
            reset();
            e_ = std::exchange(o.e_, nullptr);
        }
        return *this;
    }
    event_owner(const event_owner&) = delete;
    event_owner& operator=(const event_owner&) = delete;

    void reset() noexcept {
        if (e_) (void)cudaEventDestroy(e_);
        e_ = nullptr;
    }
    cudaEvent_t get() const { return e_; }

private:
    cudaEvent_t e_ = nullptr;
};

// A captured graph and its executable. The capture and instantiation are
// done by the solver, which hands both handles over with adopt().
class graph_owner {
public:
    graph_owner() = default;
    ~graph_owner() { reset(); }
    graph_owner(graph_owner&& o) noexcept
        : graph_(std::exchange(o.graph_, nullptr)), exec_(std::exchange(o.exec_, nullptr)) {}
    graph_owner& operator=(graph_owner&& o) noexcept {
        if (this != &o) {
            reset();
            graph_ = std::exchange(o.graph_, nullptr);
            exec_ = std::exchange(o.exec_, nullptr);
        }
        return *this;
    }
    graph_owner(const graph_owner&) = delete;
    graph_owner& operator=(const graph_owner&) = delete;

    // Takes ownership of both handles, releasing any previously held ones.
    void adopt(cudaGraph_t graph, cudaGraphExec_t exec) noexcept {
        reset();
        graph_ = graph;
        exec_ = exec;
    }
    void reset() noexcept {
        if (exec_) (void)cudaGraphExecDestroy(exec_);
        if (graph_) (void)cudaGraphDestroy(graph_);
        exec_ = nullptr;
        graph_ = nullptr;
    }
    cudaGraph_t graph() const { return graph_; }
    cudaGraphExec_t exec() const { return exec_; }
    explicit operator bool() const { return exec_ != nullptr; }

private:
    cudaGraph_t graph_ = nullptr;
    cudaGraphExec_t exec_ = nullptr;
};

// Stream-ordered scratch of n elements: cudaMallocAsync on construction and
// a checked cudaFreeAsync through release(); an exception between the two
// (or a failed release) leaves the destructor to free it, unchecked, on the
// same stream.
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

    void release(const char* tag, const char* what) {
        const cudaError_t code = cudaFreeAsync(ptr_, stream_);
        if (code == cudaSuccess) ptr_ = nullptr;
        check_cuda(code, tag, what);
    }
    T* get() const { return ptr_; }

private:
    T* ptr_ = nullptr;
    cudaStream_t stream_;
};

}  // namespace stimfield
