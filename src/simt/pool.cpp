// The worker pool: OS threads, one per processor the process may use, that
// run a launch's blocks in parallel. Plain blocks run as loops over their
// threads, cooperative blocks on fibers (scheduler.cpp), and a kernel with an
// active host body as calls of that body on ranges of blocks
// (simt/host_body.h). Each block runs in its kernel's floating-point mode,
// with its dynamic shared memory between guards that are checked after it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#if defined(__SSE__)
#  include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#  include <emmintrin.h>
#endif
#if defined(__linux__)
#  include <sched.h>
#endif

#include "simt/execution.h"
#include "simt/testing.h"

extern "C" {
__thread simt::thread_coords simt_coords = {};
}

namespace simt {

// Guard bytes on both sides of a block's dynamic shared memory, checked after
// every block: a write past either end is a fault of that block.
constexpr size_t kSharedGuard = 256;
constexpr unsigned char kGuardByte = 0xa5;

namespace {

std::string block_name(const job& j, uint3 b) {
    std::ostringstream os;
    os << "kernel '" << j.info->name << "' block (" << b.x << "," << b.y << "," << b.z << ")";
    return os.str();
}

inline void cpu_relax() {
#if defined(__SSE2__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void record_fault(job& j, uint3 block, const std::string& what) {
    std::lock_guard<std::mutex> guard(j.message_lock);
    if (!j.faulted.exchange(true)) j.message = block_name(j, block) + ": " + what;
}

namespace {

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

// A short wait on a condition another thread is about to make true: checks
// it between CPU pause hints for at most `limit`, and yields the processor
// between rounds so that a thread that is ready to run (on a machine with
// more runnable threads than processors) is not held up. True if it held in
// time. Launches follow one another within microseconds during a solve, so a
// worker that watches this long after a job is usually there for the next
// one, where waking a sleeping thread costs tens of microseconds; once the
// limit passes the thread sleeps.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::yield();
    }
}

// How long an idle worker watches for the next launch, and a launching
// thread for the workers still in their last blocks, before they sleep.
constexpr std::chrono::microseconds kIdleSpin{200};
constexpr std::chrono::microseconds kFinishSpin{100};

class worker_pool {
public:
    worker_pool() {
        note_threads_started();
        const unsigned n = worker_threads();
        for (unsigned i = 1; i < n; ++i) std::thread([this] { work(); }).detach();
    }

    // Runs every block of j, on the calling thread and on the pool's workers.
    void run(job& j) {
        // A launch that is one chunk has nothing to share.
        if (j.total <= j.chunk) {
            run_blocks(j);
            return;
        }
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.push_back(&j);
            posted_.fetch_add(1, std::memory_order_release);
            wake = sleeping_ > 0;  // spinning workers see posted_ change without a wake-up
        }
        if (wake) work_cv_.notify_all();
        run_blocks(j);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &j));  // no worker joins it from here on
        }
        // Workers that took part hold no reference once they have left it.
        auto done = [&] { return j.workers.load(std::memory_order_acquire) == 0 && j.finished.load() >= j.total; };
        if (spin_until(done, kFinishSpin)) return;
        std::unique_lock<std::mutex> guard(mutex_);
        j.waiting = true;
        done_cv_.wait(guard, done);
    }

private:
    void work() {
        uint64_t seen = 0;  // the last launch this worker looked at
        for (;;) {
            spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }, kIdleSpin);
            std::unique_lock<std::mutex> guard(mutex_);
            job* j = nullptr;
            ++sleeping_;
            // Block counters advance outside the lock: keep the job the wait saw.
            work_cv_.wait(guard, [&] { return (j = pick()) != nullptr; });
            --sleeping_;
            seen = posted_.load(std::memory_order_relaxed);
            j->workers.fetch_add(1, std::memory_order_relaxed);
            guard.unlock();
            run_blocks(*j);
            guard.lock();
            // j may end as soon as its count drops: read what is needed first.
            const bool wake = j->waiting;
            j->workers.fetch_sub(1, std::memory_order_release);
            guard.unlock();
            if (wake) done_cv_.notify_all();
        }
    }
    job* pick() {
        for (job* j : jobs_)
            if (j->next.load(std::memory_order_relaxed) < j->total) return j;
        return nullptr;
    }

    std::mutex mutex_;
    std::condition_variable work_cv_;  // idle workers: a launch was posted
    std::condition_variable done_cv_;  // launching threads: their workers have left
    std::vector<job*> jobs_;
    std::atomic<uint64_t> posted_{0};  // launches posted so far, watched by spinning workers
    int sleeping_ = 0;                 // workers waiting on work_cv_
};

worker_pool& pool() {
    static auto* p = new worker_pool();
    return *p;
}

}  // namespace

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

}  // namespace simt
