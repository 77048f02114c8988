// Kernel timing for benchmarks: while enabled, each launch adds its
// execution time under its kernel's name.
#include <map>

#include "simt/execution.h"
#include "simt/testing.h"

namespace simt {

namespace {

// Read without the lock by kernel_timing_enabled, so a launch can check it cheaply; the table
// itself is guarded by g_times_lock.
std::atomic<bool> g_timing{false};
std::mutex g_times_lock;
// A std::map keeps names sorted, so kernel_times returns its entries in name order.
std::map<std::string, kernel_time> g_times;

}  // namespace

bool kernel_timing_enabled() { return g_timing.load(std::memory_order_relaxed); }

void record_time(const kernel_info& info, bool host_body, std::chrono::steady_clock::duration elapsed) {
    std::lock_guard<std::mutex> guard(g_times_lock);
    // operator[] starts a name at zero launches; a kernel that ran as a host body is counted
    // separately, e.g. "k" and "k [host body]".
    kernel_time& t = g_times[std::string(info.name) + (host_body ? " [host body]" : "")];
    ++t.launches;
    t.seconds += std::chrono::duration<double>(elapsed).count();
}

void set_kernel_timing(bool enabled) {
    std::lock_guard<std::mutex> guard(g_times_lock);
    // Disabling keeps the table, so kernel_times can still read it afterwards.
    if (enabled) g_times.clear();
    g_timing.store(enabled);
}

std::vector<std::pair<std::string, kernel_time>> kernel_times() {
    std::lock_guard<std::mutex> guard(g_times_lock);
    // Copied under the lock, so the caller gets a consistent snapshot.
    return {g_times.begin(), g_times.end()};
}

}  // namespace simt
