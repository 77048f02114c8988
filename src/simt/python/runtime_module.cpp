// Python access to the host runtime: what CuPy gives on a GPU (streams,
// events, synchronisation) plus the controls tests need (failure injection,
// fault inspection, device size, allocation and graph accounting, stream
// gates, the host-body switch). Waits release the interpreter lock; after a wait, the array
// arguments whose work has run are released on this thread.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "simt/cuda_runtime.h"
#include "simt/host_body.h"
#include "simt/retain.h"
#include "simt/testing.h"

namespace nb = nanobind;

namespace {

// Turns any code other than cudaSuccess into std::runtime_error, which nanobind raises in Python
// as RuntimeError. The message is the call's name followed by the runtime's text for the code.
void check(cudaError_t code, const char* call) {
    if (code != cudaSuccess) throw std::runtime_error(std::string(call) + ": " + cudaGetErrorString(code));
}

// Handles cross into Python as plain ints: the pointer goes through intptr_t to int64_t and back
// unchanged. Handle 0 becomes nullptr, which find_stream takes as the legacy stream.
cudaStream_t as_stream(int64_t handle) { return reinterpret_cast<cudaStream_t>(static_cast<intptr_t>(handle)); }
int64_t as_int(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }
cudaEvent_t as_event(int64_t handle) { return reinterpret_cast<cudaEvent_t>(static_cast<intptr_t>(handle)); }

// A wait without the interpreter lock, then the release of what finished work held.
template <class F>
void wait_unlocked(F&& wait, const char* call) {
    // The wait's result is stored here so that it is checked only after the interpreter lock has
    // been taken back.
    cudaError_t e;
    {
        // Other Python threads keep running while this thread blocks, including any that must open
        // a stream gate this wait depends on.
        nb::gil_scoped_release unlocked;
        e = wait();
    }
    // Runs with the interpreter lock held again, which dropping Python references needs. It runs
    // before check, so the objects of finished work are released even when the wait failed.
    simt::release_finished_retained();
    check(e, call);
}

// A stream gate: a host function that holds its stream until opened, or until
// its timeout passes so that a failed test cannot hang the process.
struct gate {
    // The mutex guards open; the condition variable wakes wait_at_gate when open_gate sets it.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // How long wait_at_gate holds its stream when the gate is never opened.
    std::chrono::steady_clock::duration timeout;
};
// Guards g_gates and g_next_gate, which Python threads may reach concurrently.
std::mutex g_gates_lock;
// Gates not yet opened, by handle. The map and the queued host function share each gate, so it
// outlives whichever of them finishes first. A gate that timed out stays here until it is opened.
std::map<int64_t, std::shared_ptr<gate>> g_gates;
// Handles start at 1 and only grow, so a handle is never reused.
int64_t g_next_gate = 1;

// Runs on the stream's worker thread. It takes ownership of the heap shared_ptr that stream_gate
// passed as user data and deletes it on return.
void wait_at_gate(void* data) {
    std::unique_ptr<std::shared_ptr<gate>> held(static_cast<std::shared_ptr<gate>*>(data));
    gate& g = **held;
    std::unique_lock<std::mutex> guard(g.mutex);
    // The predicate covers a gate opened before the worker arrived and spurious wakeups. On either
    // open or timeout the function returns, and the stream's later work runs.
    g.cv.wait_for(guard, g.timeout, [&] { return g.open; });
}

}  // namespace

NB_MODULE(_runtime, m) {
    m.def(
        "stream_create",
        [](bool non_blocking) {
            cudaStream_t s = nullptr;
            check(cudaStreamCreateWithFlags(&s, non_blocking ? cudaStreamNonBlocking : cudaStreamDefault),
                  "cudaStreamCreateWithFlags");
            return as_int(s);
        },
        nb::arg("non_blocking") = false, "Create a stream and return its handle as an int.");
    m.def(
        "stream_destroy", [](int64_t stream) { check(cudaStreamDestroy(as_stream(stream)), "cudaStreamDestroy"); },
        nb::arg("stream"), "Destroy a stream; work already queued on it still completes.");
    m.def(
        "stream_synchronize",
        [](int64_t stream) {
            wait_unlocked([&] { return cudaStreamSynchronize(as_stream(stream)); }, "cudaStreamSynchronize");
        },
        nb::arg("stream"), "Wait for all work queued on a stream; raises if a kernel faulted.");
    m.def(
        "stream_query",
        [](int64_t stream) {
            // Only cudaErrorNotReady maps to False. A sticky fault or a capturing stream makes
            // check raise instead.
            const cudaError_t e = cudaStreamQuery(as_stream(stream));
            if (e == cudaErrorNotReady) return false;
            check(e, "cudaStreamQuery");
            return true;
        },
        nb::arg("stream"), "True when all work queued on the stream has completed.");
    m.def(
        "device_synchronize", [] { wait_unlocked([] { return cudaDeviceSynchronize(); }, "cudaDeviceSynchronize"); },
        "Wait for all work on every stream, destroyed streams included; raises if a kernel faulted.");

    m.def(
        "event_create",
        [] {
            cudaEvent_t e = nullptr;
            check(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), "cudaEventCreateWithFlags");
            return as_int(e);
        },
        "Create an event (timing disabled) and return its handle.");
    m.def(
        "event_record",
        [](int64_t event, int64_t stream) {
            check(cudaEventRecord(as_event(event), as_stream(stream)), "cudaEventRecord");
        },
        nb::arg("event"), nb::arg("stream"));
    m.def(
        "stream_wait_event",
        [](int64_t stream, int64_t event) {
            // The flags argument is 0; cudaStreamWaitEvent rejects any other value with
            // cudaErrorInvalidValue.
            check(cudaStreamWaitEvent(as_stream(stream), as_event(event), 0), "cudaStreamWaitEvent");
        },
        nb::arg("stream"), nb::arg("event"));
    m.def(
        "event_synchronize",
        [](int64_t event) { check(cudaEventSynchronize(as_event(event)), "cudaEventSynchronize"); },
        nb::arg("event"));
    m.def(
        "event_destroy", [](int64_t event) { check(cudaEventDestroy(as_event(event)), "cudaEventDestroy"); },
        nb::arg("event"));

    m.def(
        "inject_failure",
        [](const std::string& operation, long nth, int error) {
            // nanobind raises std::invalid_argument in Python as ValueError. With the defaults,
            // the next call of the operation fails with cudaErrorMemoryAllocation.
            if (!simt::inject_failure(operation, nth, static_cast<cudaError_t>(error)))
                throw std::invalid_argument("inject_failure: operation must be one of injectable_operations(), "
                                            "nth >= 1 and error nonzero");
        },
        nb::arg("operation"), nb::arg("nth") = 1, nb::arg("error") = static_cast<int>(cudaErrorMemoryAllocation),
        "Make the nth call (1 = the next) of a runtime operation fail with the given error code.");
    m.def("clear_injected_failures", &simt::clear_injected_failures, "Drop every pending injected failure.");
    m.def("injectable_operations", &simt::injectable_operations, "Runtime operations whose calls can be failed.");
    m.def(
        "get_last_error", [] { return static_cast<int>(cudaGetLastError()); },
        "Return and clear this thread's last runtime error code.");
    m.def(
        "peek_at_last_error", [] { return static_cast<int>(cudaPeekAtLastError()); },
        "Return this thread's last runtime error code without clearing it.");
    m.def(
        "error_string", [](int code) { return std::string(cudaGetErrorString(static_cast<cudaError_t>(code))); },
        nb::arg("code"));
    m.def(
        "error_name", [](int code) { return std::string(cudaGetErrorName(static_cast<cudaError_t>(code))); },
        nb::arg("code"));
    m.def("last_fault", &simt::last_fault, "Text of the kernel fault that made the device unusable, or ''.");
    m.def("clear_fault", &simt::clear_fault, "Make a faulted device usable again (tests only).");
    m.def(
        "set_multiprocessor_count", &simt::set_multiprocessor_count, nb::arg("count"),
        "Set the multiprocessor count that the device reports.");
    m.attr("DEVICE_MULTIPROCESSORS") = simt::kDeviceMultiprocessors;
    m.def("worker_threads", &simt::worker_threads,
          "OS threads that run kernel blocks: the processors this process may run on (its affinity), counted once "
          "at first use.");
    // Asks the runtime for device 0's multiprocessor attribute rather than reading the count
    // directly.
    m.def("multiprocessor_count", [] {
        int v = 0;
        check(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), "cudaDeviceGetAttribute");
        return v;
    });
    m.def(
        "set_host_bodies", &simt::set_host_bodies, nb::arg("enabled"),
        "Run later launches of kernels that have a host body through that body (True, the default) or as the "
        "kernel itself on fibers (False). Queued work and captured graphs keep the path of their launches.");
    m.def("host_bodies_enabled", &simt::host_bodies_enabled, "Whether launches use registered host bodies.");
    m.def("set_host_simd", &simt::set_host_simd, nb::arg("enabled"),
          "Let host bodies use the processor's vector instructions where it has them (True, the default) or "
          "only their scalar loops (False); both give the same bits.");
    m.def("host_simd", &simt::host_simd,
          "Whether host bodies take their vector paths (the switch is on and the processor supports them).");
    m.def("set_streaming_bytes", &simt::set_streaming_bytes, nb::arg("bytes"),
          "Outputs of at least this many bytes are written past the caches by the host bodies' vector paths "
          "that can (4 MiB by default; tests lower it to reach those paths on small inputs); same bits.");
    m.def("streaming_bytes", &simt::streaming_bytes, "The size from which host bodies stream their outputs.");
    m.def(
        "set_kernel_timing", &simt::set_kernel_timing, nb::arg("enabled"),
        "Record the wall time of every kernel execution by kernel name (benchmarks); enabling clears the record.");
    m.def(
        "kernel_times",
        [] {
            nb::dict d;
            // Each kernel name maps to a tuple of its launch count and its total seconds.
            for (const auto& [name, t] : simt::kernel_times()) d[name.c_str()] = nb::make_tuple(t.launches, t.seconds);
            return d;
        },
        "{kernel name: (launches, seconds)} recorded since timing was enabled.");
    m.def("live_allocations", &simt::live_allocations,
          "Number of live device, stream-ordered and pinned allocations.");
    m.def(
        "graph_counts",
        [] {
            // The counters are copied under the runtime's lock, so the three values come from one
            // moment.
            const simt::graph_counts c = simt::graph_counters();
            nb::dict d;
            d["captures"] = c.captures;
            d["instantiations"] = c.instantiations;
            d["launches"] = c.launches;
            return d;
        },
        "Stream captures, graph instantiations and graph launches since the process started.");
    m.def(
        "stream_gate",
        [](int64_t stream, double timeout) {
            auto g = std::make_shared<gate>();
            // Fractional seconds become a steady_clock duration, truncated toward zero by
            // duration_cast; the default 5.0 gives five seconds.
            g->timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(timeout));
            // A heap copy of the shared_ptr travels as the host function's user data; wait_at_gate
            // frees it.
            auto* held = new std::shared_ptr<gate>(g);
            const cudaError_t e = cudaLaunchHostFunc(as_stream(stream), &wait_at_gate, held);
            // When the launch fails, the host function never runs, so its copy is freed here
            // before check raises.
            if (e != cudaSuccess) delete held;
            check(e, "cudaLaunchHostFunc");
            // The gate is registered only after a successful launch, so a failed launch leaves no
            // handle behind. The worker may already be waiting at the gate by now; the predicate
            // in wait_at_gate covers that.
            std::lock_guard<std::mutex> guard(g_gates_lock);
            g_gates[g_next_gate] = g;
            // Returns the current handle and advances the counter for the next gate.
            return g_next_gate++;
        },
        nb::arg("stream"), nb::arg("timeout") = 5.0,
        "Hold a stream's later work until open_gate(handle) or `timeout` seconds (tests only); returns the handle.");
    m.def(
        "open_gate",
        [](int64_t handle) {
            // The gate is taken out of the map under g_gates_lock and signalled under its own
            // mutex afterwards, so the two locks are never held together. A second open of the
            // same handle raises ValueError.
            std::shared_ptr<gate> g;
            {
                std::lock_guard<std::mutex> guard(g_gates_lock);
                auto it = g_gates.find(handle);
                if (it == g_gates.end()) throw std::invalid_argument("open_gate: unknown gate");
                g = it->second;
                g_gates.erase(it);
            }
            std::lock_guard<std::mutex> guard(g->mutex);
            g->open = true;
            g->cv.notify_all();
        },
        nb::arg("handle"), "Let the work behind a stream gate run.");
}
