// Lightweight fibers: one per kernel thread of a cooperative block, all on the
// OS thread that runs the block. A fiber runs until it reaches a barrier or
// warp operation, then hands control directly to the next runnable fiber; the
// scheduler regains control when the block completes or faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace simt {

enum class fiber_state : uint8_t { runnable, at_barrier, at_warp, done };

struct block_state;

struct fiber {
    void* sp = nullptr;  // saved stack pointer while suspended
    unsigned char* stack_lo = nullptr;
    size_t stack_size = 0;
    void (*entry)(fiber*) = nullptr;
    void* native_context = nullptr;  // ucontext on machines without the assembly switch
    void* asan_fake_stack = nullptr;
    bool abandoned = false;  // left suspended by a faulting block
    bool overflowed = false;  // ran into the guard below its stack and was stopped there

    block_state* block = nullptr;  // the block this fiber's kernel thread belongs to
    int tid = 0;
    unsigned tidx[3] = {0, 0, 0};  // threadIdx of the kernel thread
    fiber_state state = fiber_state::runnable;
    int predicate = 0;
    int count = 0;  // barrier result
    int warp_op = 0;
    int arg = 0;
    int width = 32;
    uint64_t value = 0;
    uint64_t result = 0;
};

// Bytes of stack per fiber. Below each stack lies a guard that no frame can
// step over (the build probes every page of large frames); a fiber that
// reaches it is stopped there, marked `overflowed`, and control returns to the
// scheduler as if the block had faulted.
size_t fiber_stack_size();

// Fibers and their stacks, owned by one OS thread and reused across blocks.
class fiber_pool {
public:
    fiber_pool();
    ~fiber_pool();
    // At least n fibers, each prepared to start `entry` from the top of its stack.
    fiber* const* prepare(int n, void (*entry)(fiber*));

private:
    std::vector<std::unique_ptr<fiber>> fibers_;
    std::vector<fiber*> view_;
};

// Scheduler side: run fibers, starting with f, until one of them finishes
// back into the scheduler.
void resume(fiber& f);
// Fiber side: continue with fiber `to`; returns when some fiber transfers back.
void transfer(fiber& from, fiber& to);
// Fiber side, last call of a fiber: continue with `next` for good.
[[noreturn]] void finish_into(fiber& f, fiber& next);
// Fiber side, last call of a fiber: give control back to the scheduler for good.
[[noreturn]] void finish(fiber& f);

}  // namespace simt
