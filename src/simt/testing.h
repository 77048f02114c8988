// Controls of the host runtime that exist for tests: failure injection,
// fault inspection, device size, allocation and graph accounting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "simt/cuda_runtime.h"

namespace simt {

// Names of the runtime operations whose calls can be made to fail.
SIMT_API const std::vector<std::string>& injectable_operations();
// Makes the nth call (1 = the next one) of `operation` return `code` without
// doing anything. Returns false for an unknown operation, nth < 1 or cudaSuccess.
SIMT_API bool inject_failure(const std::string& operation, long nth, cudaError_t code);
SIMT_API void clear_injected_failures();

// Text of the fault that made the context unusable; empty when healthy.
SIMT_API std::string last_fault();
// Waits for all streams, then makes a faulted context usable again.
SIMT_API void clear_fault();

// The multiprocessor count the device reports unless a test sets another: one
// fixed number on every machine, so that what depends on it (the V-cycle's
// lanes per row, the placement search's chunks) and with it every result bit
// is the same whatever the machine's core count. Blocks still run on
// worker_threads() OS threads.
constexpr int kDeviceMultiprocessors = 16;
SIMT_API void set_multiprocessor_count(int count);
// OS threads that run blocks: the processors this process may run on (its
// affinity mask), counted once at first use, at least one.
SIMT_API unsigned worker_threads();
// Bumped by every set_multiprocessor_count: code that caches a device
// attribute for the life of the process keys its cache on it, so that tests
// can change what the device reports.
SIMT_API uint64_t device_attribute_epoch();

// Live allocations: device, stream-ordered and pinned host.
SIMT_API size_t live_allocations();

// Stream captures ended into a graph, graph instantiations and graph launches
// since the process started, so that tests can see graph reuse.
struct graph_counts {
    uint64_t captures = 0;
    uint64_t instantiations = 0;
    uint64_t launches = 0;
};
SIMT_API graph_counts graph_counters();

// Wall time of kernel executions by kernel, for benchmarks: while enabled,
// each launch adds its execution time under its registered name (with
// " [host body]" appended when it ran as one). Enabling clears the table.
struct kernel_time {
    uint64_t launches = 0;
    double seconds = 0.0;
};
SIMT_API void set_kernel_timing(bool enabled);
SIMT_API std::vector<std::pair<std::string, kernel_time>> kernel_times();

}  // namespace simt
