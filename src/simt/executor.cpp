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

// Sync state of a cooperative block's threads, one entry per thread in
// contiguous arrays. Owned by the OS thread that runs blocks and reused from
// block to block.
struct lane_table {
    std::vector<lane_state> state;
    std::vector<uint3> tidx;  // threadIdx of each thread
    std::vector<int> op, arg, width;
    std::vector<uint64_t> value, result;
    std::vector<int> warp_arrived;  // lanes waiting at the warp's pending operation

    void reset(int n, dim3 bd) {
        state.assign(n, lane_state::runnable);
        tidx.resize(n);
        for (int t = 0; t < n; ++t) tidx[t] = uint3{t % bd.x, (t / bd.x) % bd.y, t / (bd.x * bd.y)};
        op.resize(n);
        arg.resize(n);
        width.resize(n);
        value.resize(n);
        result.resize(n);
        warp_arrived.assign((n + kWarp - 1) / kWarp, 0);
    }
};

// A cooperative block in flight. Its fibers hand control directly to one
// another at sync points. The last lane of a warp to arrive at a warp
// operation releases the warp, which then runs on from its first lane; the
// last thread to arrive at the barrier releases the block, which runs on from
// its first thread. Only when no thread can run does the block look for the
// cause.
struct block_state {
    const launch_request* request;
    fiber* const* fibers;
    int n_threads;
    thread_coords* coords;  // of the OS thread running the block
    lane_table& lanes;
    // The lanes' arrays, by thread index.
    lane_state* state;
    int* op;
    int* arg;
    int* width;
    uint64_t* value;
    uint64_t* result;
    int* warp_arrived;
    int done = 0;
    int barrier_arrived = 0;
    int barrier_sum = 0;    // of the predicates of the threads at the barrier
    int barrier_count = 0;  // result of the last barrier released
    std::string fault;      // set by the fiber that faulted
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
    const uint3 t = bs.lanes.tidx[tid];
    std::ostringstream os;
    os << "thread (" << t.x << "," << t.y << "," << t.z << ")";
    return os.str();
}

// result[l] = value[source lane of l] for the 32 lanes of a warp; `source`
// takes the lane, its width and the low five bits of its lane or delta
// argument (all the hardware reads).
template <class Source>
void gather(const int* widths, const int* args, const uint64_t* value, uint64_t* result, Source source) {
    for (int l = 0; l < kWarp; ++l) result[l] = value[source(l, widths[l], args[l] & (kWarp - 1))];
}

// Completes the warp operation that every lane of warp `w` waits at.
void release_warp(block_state& bs, int w) {
    const int base = w * kWarp;
    const int op = bs.op[base];
    for (int l = 1; l < kWarp; ++l)
        if (bs.op[base + l] != op)
            throw block_fault("lanes of warp " + std::to_string(w) + " wait at different warp operations");
    const int* widths = bs.width + base;
    const int* args = bs.arg + base;
    const uint64_t* value = bs.value + base;
    uint64_t* result = bs.result + base;
    // A lane's segment is the `width` lanes it shares; a source outside it leaves the lane its own value.
    switch (op) {
        case static_cast<int>(shuffle_kind::index):
            gather(widths, args, value, result,
                   [](int l, int width, int arg) { return (l & ~(width - 1)) + (arg & (width - 1)); });
            break;
        case static_cast<int>(shuffle_kind::up):
            gather(widths, args, value, result,
                   [](int l, int width, int arg) { return (l & (width - 1)) >= arg ? l - arg : l; });
            break;
        case static_cast<int>(shuffle_kind::down):
            gather(widths, args, value, result,
                   [](int l, int width, int arg) { return (l & (width - 1)) + arg < width ? l + arg : l; });
            break;
        case static_cast<int>(shuffle_kind::bfly):
            gather(widths, args, value, result, [](int l, int width, int arg) {
                const int other = l ^ arg;  // may reach an earlier segment, never a later one
                return (other & ~(width - 1)) > (l & ~(width - 1)) ? l : other;
            });
            break;
        default: break;  // __syncwarp moves no data
    }
    std::memset(bs.state + base, static_cast<int>(lane_state::runnable), kWarp);
    bs.warp_arrived[w] = 0;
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
        if (bs.warp_arrived[w] == 0) continue;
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

// The next runnable thread after `tid`, in cyclic order, ending with tid itself; -1 if none.
int next_runnable(const block_state& bs, int tid) {
    const lane_state* state = bs.state;
    for (int i = 1; i <= bs.n_threads; ++i) {
        int t = tid + i;
        if (t >= bs.n_threads) t -= bs.n_threads;
        if (state[t] == lane_state::runnable) return t;
    }
    return -1;
}

void enter(block_state& bs, int tid) {
    bs.coords->thread_idx = bs.lanes.tidx[tid];
    bs.coords->current = bs.fibers[tid];
}

// Fiber side of every sync point, once f's state says what it waits for:
// continues with thread `next`, or with the next runnable one if `next` < 0.
void switch_from(fiber& f, int next) {
    block_state& bs = *f.block;
    if (next < 0) next = next_runnable(bs, f.tid);
    if (next < 0) diagnose(bs);
    if (next == f.tid) return;
    enter(bs, next);
    transfer(f, *bs.fibers[next]);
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
        const int next = next_runnable(bs, f->tid);
        if (next >= 0) {
            enter(bs, next);
            finish_into(*f, *bs.fibers[next]);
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
    block_state bs{j.request,         nullptr,           n,
                   &simt_coords,      lanes,             lanes.state.data(),
                   lanes.op.data(),   lanes.arg.data(),  lanes.width.data(),
                   lanes.value.data(), lanes.result.data(), lanes.warp_arrived.data()};
    bs.fibers = pool.prepare(n, &fiber_body);
    for (int t = 0; t < bs.n_threads; ++t) bs.fibers[t]->block = &bs;
    bs.coords->block = &bs;
    enter(bs, 0);
    resume(*bs.fibers[0]);  // returns once every thread is done or the block faulted
    if (bs.fault.empty() && bs.done < bs.n_threads) {  // a fiber overflowed its stack
        for (int t = 0; t < bs.n_threads; ++t)
            if (bs.fibers[t]->overflowed)
                bs.fault = thread_name(bs, t) + ": stack overflow (" + std::to_string(fiber_stack_size() / 1024) +
                           " KiB of stack per kernel thread)";
    }
    if (!bs.fault.empty()) {
        record_fault(j, block, bs.fault);
        for (int t = 0; t < bs.n_threads; ++t)
            if (lanes.state[t] != lane_state::done) bs.fibers[t]->abandoned = true;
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
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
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

std::atomic<int> g_multiprocessors{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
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
    const uint64_t workers = std::max(1u, std::thread::hardware_concurrency());
    const bool loops = info.kind == kernel_kind::plain || host_body;
    j.chunk = loops ? std::max<uint64_t>(1, j.total / (workers * 8)) : 1;
    pool().run(j);
    if (!j.faulted) return true;
    message = j.message;
    return false;
}

void submit_launch(launch_request&& request) {
    if (cudaError_t e = entry_status("cudaLaunchKernel")) {
        fail(e);
        return;
    }
    const kernel_info* info = find_kernel(request.fn);
    const dim3 g = request.grid, b = request.block;
    cudaError_t status = cudaSuccess;
    if (!info) {
        status = cudaErrorInvalidDeviceFunction;
    } else if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535u || g.z > 65535u ||
               b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024u || b.y > 1024u || b.z > 64u ||
               static_cast<uint64_t>(b.x) * b.y * b.z > 1024u) {
        status = cudaErrorInvalidConfiguration;
    } else if (static_cast<int64_t>(b.x) * b.y * b.z > info->max_threads) {
        status = cudaErrorLaunchOutOfResources;
    } else if (request.dynamic_smem + info->static_smem_bytes > kMaxSharedBytes) {
        status = cudaErrorInvalidValue;
    } else if (cudaError_t st = sticky_error()) {
        status = st;
    }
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

void set_multiprocessor_count(int count) {
    g_multiprocessors.store(std::max(1, count));
    g_attribute_epoch.fetch_add(1);
}

uint64_t device_attribute_epoch() { return g_attribute_epoch.load(); }

// ---- device-side synchronisation ------------------------------------------------

namespace {

fiber& current_fiber(fiber* f, const char* operation) {
    if (!f)
        throw kernel_fault(std::string(operation) +
                           " in a kernel registered as plain (register it as cooperative)");
    return *f;
}

void check_full_mask(unsigned mask, const char* operation) {
    if (mask != 0xffffffffu) throw kernel_fault(std::string(operation) + " with a partial mask is not supported");
}

}  // namespace

int sync_threads_count(fiber* current, int predicate) {
    fiber& f = current_fiber(current, "__syncthreads");
    block_state& bs = *f.block;
    bs.state[f.tid] = lane_state::at_barrier;
    bs.barrier_sum += predicate != 0;
    if (++bs.barrier_arrived == bs.n_threads) {
        release_barrier(bs);
        switch_from(f, 0);  // the released block runs from its first thread
    } else {
        switch_from(f, -1);
    }
    return bs.barrier_count;
}

namespace {

// Records lane f's warp operation; the last lane to arrive releases the warp.
void arrive_at_warp(fiber& f, int op) {
    block_state& bs = *f.block;
    const int w = f.tid / kWarp;
    bs.state[f.tid] = lane_state::at_warp;
    bs.op[f.tid] = op;
    if (++bs.warp_arrived[w] == kWarp) {
        release_warp(bs, w);
        switch_from(f, w * kWarp);  // the released warp runs on from its first lane
    } else {
        switch_from(f, -1);
    }
}

}  // namespace

void sync_warp(fiber* current, unsigned mask) {
    check_full_mask(mask, "__syncwarp");
    arrive_at_warp(current_fiber(current, "__syncwarp"), kSyncWarpOp);
}

uint64_t shuffle_bits(fiber* current, unsigned mask, uint64_t bits, shuffle_kind kind, int arg, int width) {
    check_full_mask(mask, "warp shuffle");
    if (width < 1 || width > kWarp || (width & (width - 1)))
        throw kernel_fault("warp shuffle width " + std::to_string(width) + " is not a power of two up to 32");
    fiber& f = current_fiber(current, "warp shuffle");
    block_state& bs = *f.block;
    bs.arg[f.tid] = arg;
    bs.width[f.tid] = width;
    bs.value[f.tid] = bits;
    arrive_at_warp(f, static_cast<int>(kind));
    return bs.result[f.tid];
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
