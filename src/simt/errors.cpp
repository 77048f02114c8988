// Error codes, their texts, the per-thread last error, the sticky fault state
// of the context and failure injection.
#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "simt/internal.h"
#include "simt/testing.h"

namespace simt {
namespace {

// One row of the table: a code, its enumerator name and its message.
struct error_text {
    cudaError_t code;
    const char* name;
    const char* text;
};

// Searched linearly by find_error. Codes with no row fall back to "unrecognized error code".
constexpr error_text kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorStreamCaptureUnsupported, "cudaErrorStreamCaptureUnsupported",
     "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated, "cudaErrorStreamCaptureInvalidated",
     "operation failed due to a previous error during capture"},
    {cudaErrorStreamCaptureMerge, "cudaErrorStreamCaptureMerge",
     "operation would result in a merge of separate capture sequences"},
    {cudaErrorStreamCaptureUnmatched, "cudaErrorStreamCaptureUnmatched",
     "capture was not ended in the same stream as it began"},
    {cudaErrorStreamCaptureUnjoined, "cudaErrorStreamCaptureUnjoined", "capturing stream has unjoined work"},
    {cudaErrorStreamCaptureIsolation, "cudaErrorStreamCaptureIsolation",
     "dependency created on uncaptured work in another stream"},
    {cudaErrorStreamCaptureImplicit, "cudaErrorStreamCaptureImplicit",
     "operation would make the legacy stream depend on a capturing blocking stream"},
    {cudaErrorCapturedEvent, "cudaErrorCapturedEvent",
     "operation not permitted on an event last recorded in a capturing stream"},
    {cudaErrorStreamCaptureWrongThread, "cudaErrorStreamCaptureWrongThread",
     "attempt to terminate a thread-local capture sequence from another thread"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const error_text* find_error(cudaError_t code) {
    for (const auto& e : kErrors)
        if (e.code == code) return &e;
    return nullptr;
}

// Per thread, so a failure recorded on one thread is not returned by cudaGetLastError on another.
thread_local cudaError_t t_last_error = cudaSuccess;

// Serialises fault recording and protects g_fault_message.
std::mutex g_fault_lock;
// Read without the lock through acquire loads, which pair with the release store in set_fault.
std::atomic<int> g_sticky{cudaSuccess};
std::string g_fault_message;

// Worker threads do not survive fork(): a child of a process whose runtime
// has started them cannot use it, as a CUDA context cannot be used after fork.
std::atomic<bool> g_threads_started{false};
std::atomic<bool> g_forked_child{false};
// The handler runs in the child after fork. It marks the child only if worker threads had started,
// so a fork made before any worker started leaves the runtime usable. g_atfork exists so that the
// registration runs during static initialisation.
const int g_atfork = pthread_atfork(nullptr, nullptr, [] {
    if (g_threads_started.load()) g_forked_child.store(true);
});

// A pending failure for one named operation, which fires when its countdown is used up.
struct injection {
    std::string operation;
    long remaining;  // calls of `operation` still to pass before this one fails
    cudaError_t code;
};
std::mutex g_injection_lock;
std::vector<injection> g_injections;

}  // namespace

// Records code as the calling thread's last error and returns it, so callers can write `return
// fail(x)`.
cudaError_t fail(cudaError_t code) {
    t_last_error = code;
    return code;
}

cudaError_t sticky_error() { return static_cast<cudaError_t>(g_sticky.load(std::memory_order_acquire)); }

// The check and the store both happen under the lock, so when two faults race, only the first is
// recorded and printed. Later faults are dropped until clear_fault.
void set_fault(cudaError_t code, const std::string& message) {
    std::lock_guard<std::mutex> guard(g_fault_lock);
    if (sticky_error() != cudaSuccess) return;  // the first fault is the one reported
    g_fault_message = message;
    g_sticky.store(code, std::memory_order_release);
    std::fprintf(stderr, "simt: %s\n", message.c_str());
}

void note_threads_started() { g_threads_started.store(true); }

// A relaxed load is enough because the flag only ever changes from false to true in the child
// handler.
bool forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

// Returns cudaErrorInitializationError in a forked child, and otherwise the code of any injected
// failure due on this call. Each matching entry is counted down by post-decrement. For example,
// inject_failure("cudaMalloc", 3, X) stores 2, calls 1 and 2 see 2 and 1, and call 3 sees 0 and
// fails. If several entries fall due on one call, all are removed and the first registered
// supplies the code.
cudaError_t entry_status(const char* operation) {
    if (forked_child()) return cudaErrorInitializationError;
    std::lock_guard<std::mutex> guard(g_injection_lock);
    // The lock is taken even on this fast path.
    if (g_injections.empty()) return cudaSuccess;
    cudaError_t result = cudaSuccess;
    for (auto it = g_injections.begin(); it != g_injections.end();) {
        if (it->operation != operation) {
            ++it;
            continue;
        }
        if (it->remaining-- == 0) {
            if (result == cudaSuccess) result = it->code;
            it = g_injections.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

// ---- testing interface ----------------------------------------------------

const std::vector<std::string>& injectable_operations() {
    // Only names in this list are accepted by inject_failure.
    static const std::vector<std::string> names = {
        "cudaMalloc", "cudaFree", "cudaMallocAsync", "cudaFreeAsync", "cudaHostAlloc", "cudaFreeHost",
        "cudaMemcpy", "cudaMemcpyAsync", "cudaMemset", "cudaMemsetAsync", "cudaStreamCreateWithFlags",
        "cudaStreamDestroy", "cudaStreamSynchronize", "cudaStreamWaitEvent", "cudaDeviceSynchronize",
        "cudaEventCreateWithFlags", "cudaEventRecord", "cudaEventDestroy", "cudaStreamBeginCapture",
        "cudaStreamEndCapture", "cudaGraphInstantiate", "cudaGraphLaunch", "cudaGraphExecDestroy",
        "cudaGraphDestroy", "cudaGetDevice", "cudaDeviceGetAttribute", "cudaGetLastError", "cudaLaunchKernel",
    };
    return names;
}

// Rejects an unknown name, an nth below 1 and cudaSuccess. The stored countdown is nth - 1, so the
// nth matching call fails.
bool inject_failure(const std::string& operation, long nth, cudaError_t code) {
    bool known = false;
    for (const auto& n : injectable_operations()) known = known || n == operation;
    if (!known || nth < 1 || code == cudaSuccess) return false;
    std::lock_guard<std::mutex> guard(g_injection_lock);
    g_injections.push_back(injection{operation, nth - 1, code});
    return true;
}

void clear_injected_failures() {
    std::lock_guard<std::mutex> guard(g_injection_lock);
    g_injections.clear();
}

// Empty when no fault is recorded.
std::string last_fault() {
    std::lock_guard<std::mutex> guard(g_fault_lock);
    return sticky_error() == cudaSuccess ? std::string() : g_fault_message;
}

// Synchronises the device before resetting. Only the calling thread's last error is cleared; other
// threads keep theirs.
void clear_fault() {
    cudaDeviceSynchronize();
    std::lock_guard<std::mutex> guard(g_fault_lock);
    g_sticky.store(cudaSuccess, std::memory_order_release);
    g_fault_message.clear();
    t_last_error = cudaSuccess;
}

}  // namespace simt

using namespace simt;

// An injected failure is returned without passing through fail, so it does not become the thread's
// last error. A sticky fault is returned again on every call, while the per-thread error is
// returned once and then reset.
cudaError_t cudaGetLastError() {
    if (cudaError_t e = entry_status("cudaGetLastError")) return e;
    if (cudaError_t s = sticky_error()) return s;
    const cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() {
    // Reads the fork flag directly instead of calling entry_status, so injected failures never
    // affect this function.
    if (g_forked_child.load()) return cudaErrorInitializationError;
    if (cudaError_t s = sticky_error()) return s;
    return t_last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
    const error_text* e = find_error(error);
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const error_text* e = find_error(error);
    return e ? e->name : "unrecognized error code";
}
