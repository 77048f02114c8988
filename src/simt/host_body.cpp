// Registry of host bodies and the switch that forces the fiber path.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "simt/host_body.h"

namespace simt {

namespace {

// Created on first use and never destroyed, so registrars that run during static initialisation of
// other files find the lock ready, and lookups during static destruction still find it alive.
std::mutex& bodies_lock() {
    static auto* m = new std::mutex();
    return *m;
}
std::unordered_map<const void*, const void*>& bodies() {
    static auto* map = new std::unordered_map<const void*, const void*>();
    return *map;
}
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_simd{true};
// 4 << 20 = 4194304 bytes, the 4 MiB default.
std::atomic<size_t> g_streaming_bytes{size_t{4} << 20};

bool processor_has_simd() {
#if defined(__x86_64__)
    // Checked once on the first call; the vector path needs all three of AVX2, FMA and F16C.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("f16c");
    return has;
#else
    return false;
#endif
}

}  // namespace

void register_host_body_erased(const void* kernel, const void* body) {
    std::lock_guard<std::mutex> guard(bodies_lock());
    // A second registration for the same kernel replaces the earlier body.
    bodies()[kernel] = body;
}

const void* active_host_body(const void* kernel) {
    // When disabled, returns null without taking the lock.
    if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> guard(bodies_lock());
    auto it = bodies().find(kernel);
    return it == bodies().end() ? nullptr : it->second;
}

void set_host_bodies(bool enabled) { g_enabled.store(enabled); }

bool host_bodies_enabled() { return g_enabled.load(); }

void set_host_simd(bool enabled) { g_simd.store(enabled); }

bool host_simd() { return g_simd.load(std::memory_order_relaxed) && processor_has_simd(); }

void set_streaming_bytes(size_t bytes) { g_streaming_bytes.store(bytes); }

size_t streaming_bytes() { return g_streaming_bytes.load(std::memory_order_relaxed); }

}  // namespace simt
