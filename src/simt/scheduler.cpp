// Cooperative blocks: every thread of a block runs on a fiber of the OS thread
// that runs the block, with barrier and warp semantics. Fibers hand control to
// one another at the sync points, in thread order. A block whose threads can
// no longer all make progress (a thread exited or went elsewhere while others
// wait) faults with a message that names the cause; it never hangs. So does a
// thread that throws or overflows its fiber stack.
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "simt/execution.h"

namespace simt {

constexpr int kSyncWarpOp = -1;

// Thrown inside kernel code when a thread misuses a barrier or warp operation.
struct kernel_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when the block's threads can no longer all make progress.
struct block_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class lane_state : uint8_t { runnable, at_barrier, at_warp, done };

// A lane's pending warp operation in one word: its kind + 1 (0 for
// __syncwarp), the low five bits of its lane or delta argument (all the
// hardware reads) and its segment width.
constexpr uint32_t warp_key(int op, int arg, int width) {
    return static_cast<uint32_t>(op + 1) | static_cast<uint32_t>(arg & (kWarp - 1)) << 3 |
           static_cast<uint32_t>(width) << 8;
}
constexpr int key_op(uint32_t key) { return static_cast<int>(key & 7) - 1; }
constexpr int key_arg(uint32_t key) { return static_cast<int>(key >> 3) & (kWarp - 1); }
constexpr int key_width(uint32_t key) { return static_cast<int>(key >> 8); }

// A warp's pending operation: the lanes that have arrived and the AND and OR
// of their keys, which are equal once every lane gave the same key.
struct warp_sync {
    int arrived = 0;
    uint32_t all = ~0u;
    uint32_t any = 0;
};

// Sync state of a cooperative block's threads, one entry per thread in
// contiguous arrays. Owned by the OS thread that runs blocks and reused from
// block to block.
struct lane_table {
    std::vector<lane_state> state;
    std::vector<uint3> tidx;  // threadIdx of each thread
    std::vector<uint32_t> key;
    std::vector<uint64_t> value, result;
    std::vector<warp_sync> warps;

    void reset(int n, dim3 bd) {
        state.assign(n, lane_state::runnable);
        tidx.resize(n);
        for (int t = 0; t < n; ++t) tidx[t] = uint3{t % bd.x, (t / bd.x) % bd.y, t / (bd.x * bd.y)};
        key.resize(n);
        value.resize(n);
        result.resize(n);
        warps.assign((n + kWarp - 1) / kWarp, warp_sync{});
    }
};

// A cooperative block in flight. Its fibers hand control directly to one
// another at sync points, in thread order: a thread that stops continues
// with the next one. The last lane of a warp to arrive at a warp operation
// releases the warp, which then runs on from its first lane; the last thread
// to arrive at the barrier releases the block, which runs on from its first
// thread. Only when no thread can run does the block look for the cause.
struct alignas(64) block_state {
    // Read by every sync point, in one cache line: the fibers and the lanes'
    // arrays, by thread index.
    fiber* fibers;
    lane_state* state;
    const uint3* tidx;
    uint32_t* key;
    uint64_t* value;
    uint64_t* result;
    warp_sync* warps;
    thread_coords* coords;  // of the OS thread running the block
    int n_threads;
    int barrier_arrived = 0;
    int barrier_sum = 0;    // of the predicates of the threads at the barrier
    int barrier_count = 0;  // result of the last barrier released
    int done = 0;
    const launch_request* request;
    std::string fault;  // set by the fiber that faulted
};

namespace {

std::string thread_name(const block_state& bs, int tid) {
    const uint3 t = bs.tidx[tid];
    std::ostringstream os;
    os << "thread (" << t.x << "," << t.y << "," << t.z << ")";
    return os.str();
}

// The lane whose value lane l receives, given l's segment width and argument.
// A lane's segment is the `width` lanes it shares; a source outside it
// leaves the lane its own value.
int source_index(int l, int width, int arg) { return (l & ~(width - 1)) + (arg & (width - 1)); }
int source_up(int l, int width, int arg) { return (l & (width - 1)) >= arg ? l - arg : l; }
int source_down(int l, int width, int arg) { return (l & (width - 1)) + arg < width ? l + arg : l; }
int source_bfly(int l, int width, int arg) {
    const int other = l ^ arg;  // may reach an earlier segment, never a later one
    return (other & ~(width - 1)) > (l & ~(width - 1)) ? l : other;
}

// result[l] = value[source lane of l] for the 32 lanes of a warp. When every
// lane gave the same key, its width and argument are read once.
template <int (*Source)(int, int, int)>
void gather(const uint32_t* keys, bool uniform, const uint64_t* value, uint64_t* result) {
    if (uniform) {
        const int width = key_width(keys[0]), arg = key_arg(keys[0]);
        for (int l = 0; l < kWarp; ++l) result[l] = value[Source(l, width, arg)];
    } else {
        for (int l = 0; l < kWarp; ++l) result[l] = value[Source(l, key_width(keys[l]), key_arg(keys[l]))];
    }
}

// Completes the warp operation that every lane of warp `w` waits at.
void release_warp(block_state& bs, int w) {
    const int base = w * kWarp;
    warp_sync& ws = bs.warps[w];
    const uint32_t* keys = bs.key + base;
    const bool uniform = ws.all == ws.any;
    const int op = key_op(keys[0]);
    if (!uniform)
        for (int l = 1; l < kWarp; ++l)
            if (key_op(keys[l]) != op)
                throw block_fault("lanes of warp " + std::to_string(w) + " wait at different warp operations");
    const uint64_t* value = bs.value + base;
    uint64_t* result = bs.result + base;
    switch (op) {
        case static_cast<int>(shuffle_kind::index): gather<source_index>(keys, uniform, value, result); break;
        case static_cast<int>(shuffle_kind::up): gather<source_up>(keys, uniform, value, result); break;
        case static_cast<int>(shuffle_kind::down): gather<source_down>(keys, uniform, value, result); break;
        case static_cast<int>(shuffle_kind::bfly): gather<source_bfly>(keys, uniform, value, result); break;
        default: break;  // __syncwarp moves no data
    }
    std::memset(bs.state + base, static_cast<int>(lane_state::runnable), kWarp);
    ws = warp_sync{};
}

// Completes the barrier that every thread of the block waits at.
void release_barrier(block_state& bs) {
    bs.barrier_count = bs.barrier_sum;
    bs.barrier_arrived = 0;
    bs.barrier_sum = 0;
    std::memset(bs.state, static_cast<int>(lane_state::runnable), bs.n_threads);
}

// Called when no thread of the block can run: throws with what prevents progress.
[[noreturn]] void diagnose(const block_state& bs) {
    const int n = bs.n_threads;
    for (int w = 0; w * kWarp < n; ++w) {
        const int lanes = std::min(kWarp, n - w * kWarp);
        if (bs.warps[w].arrived == 0) continue;
        if (lanes < kWarp)
            throw block_fault("full-mask warp operation in warp " + std::to_string(w) + " of only " +
                              std::to_string(lanes) + " threads");
        for (int l = 0; l < lanes; ++l) {
            const lane_state s = bs.state[w * kWarp + l];
            if (s == lane_state::done)
                throw block_fault("lane " + std::to_string(l) + " of warp " + std::to_string(w) +
                                  " exited while the rest of its warp waits at a warp operation");
            if (s == lane_state::at_barrier)
                throw block_fault("lane " + std::to_string(l) + " of warp " + std::to_string(w) +
                                  " waits at a block barrier while the rest of its warp waits at a warp "
                                  "operation");
        }
    }
    for (int t = 0; t < n; ++t)
        if (bs.state[t] == lane_state::done)
            throw block_fault(thread_name(bs, t) + " exited while other threads of its block wait at a barrier");
    throw block_fault("no thread of the block can make progress");
}

// The first runnable thread in cyclic order from `from` (at most n_threads); -1 if none.
int find_runnable(const block_state& bs, int from) {
    for (int i = 0; i < bs.n_threads; ++i) {
        int t = from + i;
        if (t >= bs.n_threads) t -= bs.n_threads;
        if (bs.state[t] == lane_state::runnable) return t;
    }
    return -1;
}

__attribute__((noinline)) int successor_after_scan(const block_state& bs, int from) {
    const int t = find_runnable(bs, from);
    if (t < 0) diagnose(bs);
    return t;
}

// The thread to run after `tid`, which has just stopped: the next one in
// thread order when it can run, as it usually can since lanes and warps run
// in order; else the next runnable one after it. Throws if none can run.
inline int successor(const block_state& bs, int tid) {
    int t = tid + 1;
    if (t == bs.n_threads) t = 0;
    if (__builtin_expect(bs.state[t] == lane_state::runnable, 1)) return t;
    return successor_after_scan(bs, t);
}

// Starts the stack lines that thread t's resumption reads on their way into the cache.
inline void prefetch_stack(const block_state& bs, int t) {
    const char* sp = static_cast<const char*>(bs.fibers[t].sp);
    __builtin_prefetch(sp);
    __builtin_prefetch(sp + 64);
    __builtin_prefetch(sp + 128);
}

void enter(block_state& bs, int tid) {
    bs.coords->thread_idx = bs.tidx[tid];
    bs.coords->current = bs.fibers + tid;
    // The stack of the thread that usually follows, and the fiber of the one
    // after it, whose stack the next switch will prefetch.
    int after = tid + 1 == bs.n_threads ? 0 : tid + 1;
    prefetch_stack(bs, after);
    after = after + 1 == bs.n_threads ? 0 : after + 1;
    __builtin_prefetch(bs.fibers + after);
}

// Fiber side of every sync point, once f's state says what it waits for:
// continues with thread `next`, which may be f's own.
inline void switch_to(fiber& f, block_state& bs, int next) {
    if (next == f.tid) return;
    enter(bs, next);
    transfer(f, bs.fibers[next]);
}

void fiber_body(fiber* f) {
    block_state& bs = *f->block;
    try {
        bs.request->run_thread(bs.request->closure.get());
    } catch (const block_fault& e) {
        if (bs.fault.empty()) bs.fault = e.what();
    } catch (const std::exception& e) {
        if (bs.fault.empty()) bs.fault = thread_name(bs, f->tid) + ": " + e.what();
    } catch (...) {
        if (bs.fault.empty()) bs.fault = thread_name(bs, f->tid) + ": " + kForeignException;
    }
    ++bs.done;
    bs.state[f->tid] = lane_state::done;
    if (bs.fault.empty() && bs.done < bs.n_threads) {
        const int next = find_runnable(bs, f->tid + 1);
        if (next >= 0) {
            enter(bs, next);
            finish_into(*f, bs.fibers[next]);
        }
        try {
            diagnose(bs);
        } catch (const std::exception& e) {
            bs.fault = e.what();
        }
    }
    finish(*f);  // the block is complete or faulted: back to the scheduler
}

}  // namespace

void run_cooperative_block(job& j, uint3 block, fiber_pool& pool) {
    thread_local lane_table lanes;
    const dim3 bd = j.request->block;
    const int n = static_cast<int>(bd.x * bd.y * bd.z);
    lanes.reset(n, bd);
    block_state bs{nullptr,           lanes.state.data(),  lanes.tidx.data(),  lanes.key.data(),
                   lanes.value.data(), lanes.result.data(), lanes.warps.data(), &simt_coords,
                   n};
    bs.request = j.request;
    bs.fibers = pool.prepare(n, &fiber_body);
    for (int t = 0; t < n; ++t) bs.fibers[t].block = &bs;
    bs.coords->block = &bs;
    enter(bs, 0);
    resume(bs.fibers[0]);  // returns once every thread is done or the block faulted
    if (bs.fault.empty() && bs.done < n) {  // a fiber overflowed its stack
        for (int t = 0; t < n; ++t)
            if (bs.fibers[t].overflowed)
                bs.fault = thread_name(bs, t) + ": stack overflow (" + std::to_string(fiber_stack_size() / 1024) +
                           " KiB of stack per kernel thread)";
    }
    if (!bs.fault.empty()) {
        record_fault(j, block, bs.fault);
        for (int t = 0; t < n; ++t)
            if (bs.state[t] != lane_state::done) bs.fibers[t].abandoned = true;
    }
    bs.coords->block = nullptr;
    bs.coords->current = nullptr;
}

// ---- device-side synchronisation ------------------------------------------------

namespace {

// Misuse of a sync point, out of line so that the sync points keep small frames.
[[noreturn]] __attribute__((noinline, cold)) void throw_in_plain_kernel(const char* operation) {
    throw kernel_fault(std::string(operation) + " in a kernel registered as plain (register it as cooperative)");
}

[[noreturn]] __attribute__((noinline, cold)) void throw_partial_mask(const char* operation) {
    throw kernel_fault(std::string(operation) + " with a partial mask is not supported");
}

[[noreturn]] __attribute__((noinline, cold)) void throw_shuffle_width(int width) {
    throw kernel_fault("warp shuffle width " + std::to_string(width) + " is not a power of two up to 32");
}

constexpr unsigned kFullMask = 0xffffffffu;

// Records lane f's warp operation; the last lane to arrive releases the warp,
// which runs on from its first lane.
inline void arrive_at_warp(fiber& f, uint32_t key) {
    block_state& bs = *f.block;
    const int tid = f.tid;
    warp_sync& ws = bs.warps[static_cast<unsigned>(tid) / kWarp];
    bs.state[tid] = lane_state::at_warp;
    bs.key[tid] = key;
    ws.all &= key;
    ws.any |= key;
    int next;
    if (++ws.arrived == kWarp) {
        release_warp(bs, static_cast<unsigned>(tid) / kWarp);
        next = tid & ~(kWarp - 1);
    } else {
        next = successor(bs, tid);
    }
    switch_to(f, bs, next);
}

}  // namespace

int sync_threads_count(fiber* current, int predicate) {
    if (__builtin_expect(!current, 0)) throw_in_plain_kernel("__syncthreads");
    fiber& f = *current;
    block_state& bs = *f.block;
    const int tid = f.tid;
    bs.state[tid] = lane_state::at_barrier;
    bs.barrier_sum += predicate != 0;
    int next;
    if (++bs.barrier_arrived == bs.n_threads) {
        release_barrier(bs);
        next = 0;  // the released block runs from its first thread
    } else {
        next = successor(bs, tid);
    }
    switch_to(f, bs, next);
    return bs.barrier_count;
}

void sync_warp(fiber* current, unsigned mask) {
    if (__builtin_expect(mask != kFullMask, 0)) throw_partial_mask("__syncwarp");
    if (__builtin_expect(!current, 0)) throw_in_plain_kernel("__syncwarp");
    arrive_at_warp(*current, warp_key(kSyncWarpOp, 0, 0));
}

uint64_t shuffle_bits(fiber* current, unsigned mask, uint64_t bits, shuffle_kind kind, int arg, int width) {
    if (__builtin_expect(mask != kFullMask, 0)) throw_partial_mask("warp shuffle");
    if (__builtin_expect(static_cast<unsigned>(width) - 1u >= static_cast<unsigned>(kWarp) || (width & (width - 1)), 0))
        throw_shuffle_width(width);
    if (__builtin_expect(!current, 0)) throw_in_plain_kernel("warp shuffle");
    fiber& f = *current;
    f.block->value[f.tid] = bits;
    arrive_at_warp(f, warp_key(static_cast<int>(kind), arg, width));
    return f.block->result[f.tid];
}

}  // namespace simt
