// Lightweight fibers: one per kernel thread of a cooperative block, all on the
// OS thread that runs the block. A fiber runs until it reaches a barrier or
// warp operation, then hands control directly to the next runnable fiber; the
// scheduler regains control when the block completes or faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace simt {

struct block_state;

struct fiber {
    // What every switch reads first.
    void* sp = nullptr;            // saved stack pointer while suspended
    block_state* block = nullptr;  // the block this fiber's kernel thread belongs to
    int tid = 0;                   // its index in the block; the block keeps its sync state by this index

    bool abandoned = false;   // left suspended by a faulting block
    bool overflowed = false;  // ran into the guard below its stack and was stopped there
    unsigned char* stack_lo = nullptr;
    size_t stack_size = 0;
    void (*entry)(fiber*) = nullptr;
    void* native_context = nullptr;  // ucontext on machines without the assembly switch
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;  // ThreadSanitizer's state of this kernel thread, in that build
};

// The most threads a block can have, and so the most fibers one OS thread runs at once.
constexpr int kMaxFibers = 1024;

// Bytes of stack per fiber. Below each stack lies a guard that no frame can
// step over (the build probes every page of large frames); a fiber that
// reaches it is stopped there, marked `overflowed`, and control returns to the
// scheduler as if the block had faulted.
size_t fiber_stack_size();

// Fibers and their stacks, owned by one OS thread and reused across blocks.
// The fibers lie in one array, so that the scheduler finds fiber t at base + t.
class fiber_pool {
public:
    fiber_pool();
    ~fiber_pool();
    // Fibers 0..n-1 (n <= kMaxFibers), each prepared to start `entry` from the top of its stack.
    fiber* prepare(int n, void (*entry)(fiber*));

private:
    std::unique_ptr<fiber[]> fibers_;
    int mapped_ = 0;  // fibers with a stack
};

// Scheduler side: run fibers, starting with f, until one of them finishes
// back into the scheduler.
void resume(fiber& f);
// Fiber side: continue with fiber `to`; returns when some fiber transfers back.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The assembly switch of fiber.cpp, inlined into every sync point.
extern "C" void simt_switch_context(void** save, void* next) __attribute__((visibility("hidden")));
inline void transfer(fiber& from, fiber& to) { simt_switch_context(&from.sp, to.sp); }
#else
void transfer(fiber& from, fiber& to);
#endif
// Fiber side, last call of a fiber: continue with `next` for good.
[[noreturn]] void finish_into(fiber& f, fiber& next);
// Fiber side, last call of a fiber: give control back to the scheduler for good.
[[noreturn]] void finish(fiber& f);

}  // namespace simt
