// Kernel execution: launch validation, a pool of OS threads that run blocks in
// parallel, plain blocks as loops, cooperative blocks on fibers with barrier
// and warp semantics. A block whose threads can no longer all make progress
// (a thread exited or went elsewhere while others wait) faults the launch
// with a message naming the kernel; it never hangs. So does a block that
// throws, overflows a fiber stack or writes outside its dynamic shared memory.
// A kernel with an active host body runs as calls of that body on ranges of
// blocks (simt/host_body.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#if defined(__SSE__)
#  include <xmmintrin.h>
#endif
#if defined(__linux__)
#  include <sched.h>
#endif

#include "simt/fiber.h"
#include "simt/internal.h"
#include "simt/testing.h"

extern "C" {
__thread simt::thread_coords simt_coords = {};
}

namespace simt {

constexpr size_t kMaxSharedBytes = 48 * 1024;
constexpr int kWarp = 32;
constexpr int kSyncWarpOp = -1;
// Guard bytes on both sides of a block's dynamic shared memory, checked after
// every block: a write past either end is a fault of that block.
constexpr size_t kSharedGuard = 256;
constexpr unsigned char kGuardByte = 0xa5;

// Thrown inside kernel code when a thread misuses a barrier or warp operation.
struct kernel_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when the block's threads can no longer all make progress.
struct block_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* kForeignException = "threw an exception not derived from std::exception";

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

// ---- kernel registry ----------------------------------------------------------

std::mutex& registry_lock() {
    static auto* m = new std::mutex();
    return *m;
}
std::unordered_map<const void*, kernel_info>& kernels() {
    static auto* map = new std::unordered_map<const void*, kernel_info>();
    return *map;
}

// ---- worker pool --------------------------------------------------------------

struct job {
    const launch_request* request;
    const kernel_info* info;
    const void* host_body = nullptr;  // runs ranges of blocks in place of the kernel
    uint64_t total = 0;
    uint64_t chunk = 1;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<bool> faulted{false};
    std::mutex message_lock;
    std::string message;
};

std::string block_name(const job& j, uint3 b) {
    std::ostringstream os;
    os << "kernel '" << j.info->name << "' block (" << b.x << "," << b.y << "," << b.z << ")";
    return os.str();
}

void record_fault(job& j, uint3 block, const std::string& what) {
    std::lock_guard<std::mutex> guard(j.message_lock);
    if (!j.faulted.exchange(true)) j.message = block_name(j, block) + ": " + what;
}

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

void run_plain_block(job& j, uint3 block) {
    try {
        j.request->run_plain_block(j.request->closure.get());
    } catch (const std::exception& e) {
        record_fault(j, block, e.what());
    } catch (...) {
        record_fault(j, block, kForeignException);
    }
}

// A block's dynamic shared memory between two guards. The arena is sized
// exactly, so that a sanitizer build also sees an access past the guards.
class shared_arena {
public:
    explicit shared_arena(size_t bytes)
        : bytes_(bytes), storage_(new unsigned char[bytes + 2 * kSharedGuard]) {
        fill_guards();
    }
    unsigned char* data() const { return storage_.get() + kSharedGuard; }
    // Empty if both guards are intact; otherwise what was overrun, and the guards are restored.
    std::string check() {
        const bool below = !intact(storage_.get()), above = !intact(data() + bytes_);
        if (!below && !above) return {};
        fill_guards();
        return std::string("dynamic shared memory overrun: written ") + (above ? "past the end" : "before the start") +
               " of its " + std::to_string(bytes_) + " bytes";
    }

private:
    void fill_guards() {
        std::memset(storage_.get(), kGuardByte, kSharedGuard);
        std::memset(data() + bytes_, kGuardByte, kSharedGuard);
    }
    static bool intact(const unsigned char* guard) {
        static const auto* pattern = [] {
            auto* p = new unsigned char[kSharedGuard];
            std::memset(p, kGuardByte, kSharedGuard);
            return p;
        }();
        return std::memcmp(guard, pattern, kSharedGuard) == 0;
    }
    size_t bytes_;
    std::unique_ptr<unsigned char[]> storage_;
};

#if defined(__SANITIZE_ADDRESS__)
// Static shared memory is one set of statics per kernel in this build.
std::mutex& static_shared_lock() {
    static auto* m = new std::mutex();
    return *m;
}
#endif

// The floating-point mode a kernel was registered with, on the OS thread that
// runs its blocks, for the life of the scope; the thread's own mode after.
class fp_mode_scope {
public:
    explicit fp_mode_scope(fp_mode mode) {
#if defined(__SSE__)
        if (mode != fp_mode::flush_to_zero) return;
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | 0x8040u);  // flush-to-zero and denormals-are-zero
        active_ = true;
#endif
    }
    ~fp_mode_scope() {
#if defined(__SSE__)
        if (active_) _mm_setcsr(saved_);
#endif
    }
    fp_mode_scope(const fp_mode_scope&) = delete;
    fp_mode_scope& operator=(const fp_mode_scope&) = delete;

private:
    unsigned saved_ = 0;
    bool active_ = false;
};

void run_block(job& j, uint3 block, fiber_pool& pool) {
    try {
        if (j.info->kind == kernel_kind::plain)
            run_plain_block(j, block);
        else
            run_cooperative_block(j, block, pool);
    } catch (const std::exception& e) {  // no stacks for the block's fibers
        record_fault(j, block, e.what());
    }
}

uint3 block_of(const launch_request& r, uint64_t b) {
    return uint3{static_cast<unsigned>(b % r.grid.x), static_cast<unsigned>((b / r.grid.x) % r.grid.y),
                 static_cast<unsigned>(b / (static_cast<uint64_t>(r.grid.x) * r.grid.y))};
}

void set_coords(const launch_request& r, uint3 block, shared_arena& smem) {
    simt_coords.block_idx = block;
    simt_coords.block_dim = r.block;
    simt_coords.grid_dim = r.grid;
    simt_coords.dynamic_smem = smem.data();
    simt_coords.block = nullptr;
    simt_coords.current = nullptr;
}

// Blocks [begin, end) as one call of the launch's host body.
void run_host_range(job& j, uint64_t begin, uint64_t end, shared_arena& smem) {
    const launch_request& r = *j.request;
    const uint3 first = block_of(r, begin);
    set_coords(r, first, smem);
    try {
        r.run_host_blocks(r.closure.get(), j.host_body, block_range{r.grid, r.block, begin, end});
    } catch (const std::exception& e) {
        record_fault(j, first, e.what());
    } catch (...) {
        record_fault(j, first, kForeignException);
    }
    const std::string overrun = smem.check();
    if (!overrun.empty()) record_fault(j, first, overrun);
}

void run_blocks(job& j) {
    thread_local fiber_pool pool;
    const launch_request& r = *j.request;
    shared_arena smem(r.dynamic_smem);
    const fp_mode_scope mode(j.info->mode);
    uint64_t claimed;
    while ((claimed = j.next.fetch_add(j.chunk, std::memory_order_relaxed)) < j.total) {
        const uint64_t end = std::min(j.total, claimed + j.chunk);
        if (j.host_body) {
            if (!j.faulted.load(std::memory_order_relaxed)) run_host_range(j, claimed, end, smem);
            j.finished.fetch_add(end - claimed, std::memory_order_acq_rel);
            continue;
        }
        for (uint64_t b = claimed; b < end; ++b) {
            if (j.faulted.load(std::memory_order_relaxed)) break;
            const uint3 block = block_of(r, b);
            set_coords(r, block, smem);
#if defined(__SANITIZE_ADDRESS__)
            if (j.info->static_smem_bytes > 0) {
                std::lock_guard<std::mutex> guard(static_shared_lock());
                run_block(j, block, pool);
            } else {
                run_block(j, block, pool);
            }
#else
            run_block(j, block, pool);
#endif
            const std::string overrun = smem.check();
            if (!overrun.empty()) record_fault(j, block, overrun);
        }
        j.finished.fetch_add(end - claimed, std::memory_order_acq_rel);
    }
}

class worker_pool {
public:
    worker_pool() {
        note_threads_started();
        const unsigned n = worker_threads();
        for (unsigned i = 1; i < n; ++i) std::thread([this] { work(); }).detach();
    }

    // Runs every block of j, on the calling thread and on the pool's workers.
    void run(job& j) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.push_back(&j);
        }
        cv_.notify_all();
        run_blocks(j);
        std::unique_lock<std::mutex> guard(mutex_);
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &j));
        // Workers that took part hold no reference once finished == total.
        cv_.wait(guard, [&] { return j.finished.load() >= j.total && busy_on(&j) == 0; });
    }

private:
    void work() {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            job* j = nullptr;
            // Block counters advance outside the lock: keep the job the wait saw.
            cv_.wait(guard, [&] { return (j = pick()) != nullptr; });
            ++active_[j];
            guard.unlock();
            run_blocks(*j);
            guard.lock();
            if (--active_[j] == 0) active_.erase(j);
            cv_.notify_all();
        }
    }
    job* pick() {
        for (job* j : jobs_)
            if (j->next.load(std::memory_order_relaxed) < j->total) return j;
        return nullptr;
    }
    int busy_on(job* j) {
        auto it = active_.find(j);
        return it == active_.end() ? 0 : it->second;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<job*> jobs_;
    std::unordered_map<job*, int> active_;
};

worker_pool& pool() {
    static auto* p = new worker_pool();
    return *p;
}

std::atomic<bool> g_timing{false};
std::mutex g_times_lock;
std::map<std::string, kernel_time> g_times;

void record_time(const kernel_info& info, bool host_body, std::chrono::steady_clock::duration elapsed) {
    std::lock_guard<std::mutex> guard(g_times_lock);
    kernel_time& t = g_times[std::string(info.name) + (host_body ? " [host body]" : "")];
    ++t.launches;
    t.seconds += std::chrono::duration<double>(elapsed).count();
}

std::atomic<int> g_multiprocessors{kDeviceMultiprocessors};
std::atomic<uint64_t> g_attribute_epoch{0};

}  // namespace

// ---- public pieces ------------------------------------------------------------

void register_kernel(const void* fn, const kernel_info& info) {
    std::lock_guard<std::mutex> guard(registry_lock());
    kernels()[fn] = info;
}

const kernel_info* find_kernel(const void* fn) {
    std::lock_guard<std::mutex> guard(registry_lock());
    auto it = kernels().find(fn);
    return it == kernels().end() ? nullptr : &it->second;
}

bool execute_launch(const launch_request& request, const kernel_info& info, const void* host_body,
                    std::string& message) {
    job j;
    j.request = &request;
    j.info = &info;
    j.host_body = host_body;
    j.total = static_cast<uint64_t>(request.grid.x) * request.grid.y * request.grid.z;
    // Plain blocks and host bodies are cheap per block: hand them out in
    // chunks; fiber blocks one by one.
    const uint64_t workers = worker_threads();
    const bool loops = info.kind == kernel_kind::plain || host_body;
    j.chunk = loops ? std::max<uint64_t>(1, j.total / (workers * 8)) : 1;
    pool().run(j);
    if (!j.faulted) return true;
    message = j.message;
    return false;
}

namespace {

// Why a launch of `info` (null: an unregistered kernel) must be refused; cudaSuccess if it may be enqueued.
cudaError_t launch_refusal(const launch_request& request, const kernel_info* info) {
    const dim3 g = request.grid, b = request.block;
    if (!info) return cudaErrorInvalidDeviceFunction;
    if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535u || g.z > 65535u || b.x == 0 ||
        b.y == 0 || b.z == 0 || b.x > 1024u || b.y > 1024u || b.z > 64u ||
        static_cast<uint64_t>(b.x) * b.y * b.z > 1024u)
        return cudaErrorInvalidConfiguration;
    if (static_cast<int64_t>(b.x) * b.y * b.z > info->max_threads) return cudaErrorLaunchOutOfResources;
    if (request.dynamic_smem + info->static_smem_bytes > kMaxSharedBytes) return cudaErrorInvalidValue;
    return sticky_error();
}

}  // namespace

void submit_launch(launch_request&& request) {
    // An injected failure is a refused launch like any other: it also invalidates a capture.
    cudaError_t status = entry_status("cudaLaunchKernel");
    if (status != cudaSuccess && forked_child()) {  // no runtime lock may be taken there
        fail(status);
        return;
    }
    const kernel_info* info = find_kernel(request.fn);
    if (status == cudaSuccess) status = launch_refusal(request, info);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(request.stream);
    if (status == cudaSuccess && !s) status = cudaErrorInvalidResourceHandle;
    if (status != cudaSuccess) {
        if (s && s->capture) s->capture->invalidated = true;  // a failed launch invalidates a capture
        fail(status);
        return;
    }
    // The path is chosen now, so that queued work and captured graphs keep it.
    const void* body = active_host_body(request.fn);
    auto shared = std::make_shared<const launch_request>(std::move(request));
    operation op;
    op.work = [shared, info, body] {
        std::string message;
        const bool timing = g_timing.load(std::memory_order_relaxed);
        const auto start = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (!execute_launch(*shared, *info, body, message)) set_fault(cudaErrorLaunchFailure, message);
        if (timing) record_time(*info, body != nullptr, std::chrono::steady_clock::now() - start);
    };
    enqueue_locked(s, std::move(op));
}

void set_kernel_timing(bool enabled) {
    std::lock_guard<std::mutex> guard(g_times_lock);
    if (enabled) g_times.clear();
    g_timing.store(enabled);
}

std::vector<std::pair<std::string, kernel_time>> kernel_times() {
    std::lock_guard<std::mutex> guard(g_times_lock);
    return {g_times.begin(), g_times.end()};
}

int multiprocessor_count() { return g_multiprocessors.load(); }

unsigned worker_threads() {
    static const unsigned n = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<unsigned>(CPU_COUNT(&set));
#endif
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return n;
}

void set_multiprocessor_count(int count) {
    g_multiprocessors.store(std::max(1, count));
    g_attribute_epoch.fetch_add(1);
}

uint64_t device_attribute_epoch() { return g_attribute_epoch.load(); }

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

// ---- device queries -------------------------------------------------------------

using namespace simt;

cudaError_t cudaGetDevice(int* device) {
    if (!device) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaGetDevice")) return fail(e);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = entry_status("")) return fail(e);
    if (!count) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (!value) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaDeviceGetAttribute")) return fail(e);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(kMaxSharedBytes); return cudaSuccess;
        case cudaDevAttrWarpSize: *value = kWarp; return cudaSuccess;
        case cudaDevAttrMultiProcessorCount: *value = multiprocessor_count(); return cudaSuccess;
    }
    return fail(cudaErrorInvalidValue);
}
