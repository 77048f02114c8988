// State shared by the simt runtime's translation units.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "simt/cuda_runtime.h"
#include "simt/launch.h"

namespace simt {

// ---- errors -------------------------------------------------------------

// Records a failed call's status as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t code);
// The context-wide error left by a faulting kernel; cudaSuccess when healthy.
cudaError_t sticky_error();
void set_fault(cudaError_t code, const std::string& message);
// The status an API call returns before doing anything: the initialization
// error in a forked child of a process whose runtime had started, or a
// failure injected for this call of `operation`; cudaSuccess otherwise.
cudaError_t entry_status(const char* operation);
// True in such a forked child: the runtime's locks may have been left held there.
bool forked_child();
void note_threads_started();

// ---- streams ------------------------------------------------------------

struct stream;
struct capture_sequence;

// One unit of stream work. A wait blocks its stream until another stream has
// completed a given number of operations.
struct operation {
    std::function<void()> work;  // empty for waits and markers
    bool skip_after_fault = true;
    std::shared_ptr<stream> wait_for;
    uint64_t wait_seq = 0;
    std::shared_ptr<const void> keep;      // released once the operation has run (graph memory)
    std::shared_ptr<const void> retained;  // caller objects: handed back for release on a caller's thread
};

// Everything but the condition variables is guarded by the global lock. Each
// stream wakes only the threads its changes concern: its worker when work is
// queued, and those waiting for its progress once the count they wait for is
// reached (not at every operation).
struct stream : std::enable_shared_from_this<stream> {
    bool legacy = false;
    bool non_blocking = false;
    std::deque<operation> queue;
    uint64_t submitted = 0;
    uint64_t completed = 0;
    bool closing = false;
    std::shared_ptr<capture_sequence> capture;
    std::condition_variable work_cv;  // the worker: an operation was queued, or the stream is closing
    std::condition_variable done_cv;  // threads waiting for `completed` to reach a count
    uint64_t wake_at = UINT64_MAX;    // the lowest count one of them waits for
};

// Memory allocated stream-ordered during a capture: it keeps its address for
// every replay and is released with the last graph that holds it.
struct graph_memory {
    std::vector<void*> ptrs;
    ~graph_memory();
};

struct capture_sequence {
    std::vector<operation> ops;
    bool invalidated = false;
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id owner;
    std::shared_ptr<stream> origin;
    std::shared_ptr<graph_memory> memory = std::make_shared<graph_memory>();
};

// The one lock of the runtime's bookkeeping.
std::mutex& lock();

// Resolves a handle (0 and cudaStreamLegacy are the legacy stream); null if unknown.
std::shared_ptr<stream> find_stream(cudaStream_t handle);
// Enqueues work on a stream (or records it into the stream's capture). Caller holds lock().
cudaError_t enqueue_locked(const std::shared_ptr<stream>& s, operation op);
cudaError_t enqueue(cudaStream_t handle, operation op);
// Waits until `s` has completed `count` operations. Caller holds `guard`.
void wait_completed_locked(std::unique_lock<std::mutex>& guard, stream& s, uint64_t count);
// Waits until every operation submitted to `s` so far has completed. Caller holds `guard`.
void wait_idle_locked(std::unique_lock<std::mutex>& guard, const std::shared_ptr<stream>& s);
void wait_all_idle_locked(std::unique_lock<std::mutex>& guard);
// An API call that may synchronise implicitly, made while a capture forbids it:
// invalidates the capture and returns the error; cudaSuccess otherwise. Caller holds lock().
cudaError_t check_unsafe_during_capture_locked();

// ---- memory -------------------------------------------------------------

enum class memory_kind { device, stream_ordered, pinned };
void* allocate(size_t size, memory_kind kind);
bool release(void* ptr, memory_kind kind);  // false if ptr is not a live allocation of that kind

// ---- execution ----------------------------------------------------------

// A GPU's limits, which launches are checked against and the device reports.
constexpr size_t kMaxSharedBytes = 48 * 1024;  // shared memory per block
constexpr int kWarp = 32;

const kernel_info* find_kernel(const void* fn);
// Runs every block of a launch on the worker pool, as ranges of the host
// body if one is given; returns false and fills `message` if a block faulted.
bool execute_launch(const launch_request& request, const kernel_info& info, const void* host_body,
                    std::string& message);

int multiprocessor_count();

}  // namespace simt
