// What the executor's files share: a launch in flight and how its blocks
// record a fault. launch.cpp submits launches, pool.cpp runs their blocks on
// the worker threads, scheduler.cpp runs cooperative blocks on fibers,
// timing.cpp times them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "simt/fiber.h"
#include "simt/internal.h"

namespace simt {

constexpr const char* kForeignException = "threw an exception not derived from std::exception";

// A launch being executed: its blocks are claimed in chunks by the threads
// that take part, and the first fault of any block is kept.
struct job {
    const launch_request* request;
    const kernel_info* info;
    const void* host_body = nullptr;  // runs ranges of blocks in place of the kernel
    uint64_t total = 0;
    uint64_t chunk = 1;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<bool> faulted{false};
    std::atomic<int> workers{0};  // pool workers inside its blocks (changed under the pool's lock)
    bool waiting = false;         // the launching thread sleeps until they leave (under the pool's lock)
    std::mutex message_lock;
    std::string message;
};

// Records the first fault of a launch, naming its kernel and `block`.
void record_fault(job& j, uint3 block, const std::string& what);

// Runs one block of a cooperative kernel, each thread on a fiber of `pool`;
// a fault is recorded on j.
void run_cooperative_block(job& j, uint3 block, fiber_pool& pool);

// Whether launches are being timed; record_time adds one execution.
bool kernel_timing_enabled();
void record_time(const kernel_info& info, bool host_body, std::chrono::steady_clock::duration elapsed);

}  // namespace simt
