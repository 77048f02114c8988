#include "simt/fiber.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "simt/vocabulary.h"

#if !defined(__x86_64__)
#  include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#  define SIMT_ASAN 1
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

// ThreadSanitizer sees each kernel thread as a fiber of its own: every
// switch is announced, so that the sanitizer follows the call stack that runs
// and orders a fiber's accesses before those of the fiber it hands over to,
// as the switch itself does.
#if defined(__SANITIZE_THREAD__)
#  define SIMT_TSAN 1
#  include <sanitizer/tsan_interface.h>
#endif

namespace simt {
namespace {

#if defined(SIMT_TSAN)
thread_local void* t_scheduler_tsan = nullptr;  // the OS thread's own state, where the scheduler runs

void announce_switch(void* to) { __tsan_switch_to_fiber(to, 0); }
#else
inline void announce_switch(void*) {}
#endif

// The largest kernel frame of the project is 800 bytes (hpr_weights_kernel,
// measured with -fstack-usage); the stacks leave room for library calls,
// deeper kernels to come and the sanitizer's larger frames.
#if defined(SIMT_ASAN)
constexpr size_t kStackSize = 512 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackSize = 128 * 1024;
#endif
// Large frames probe each page (-fstack-clash-protection), so a guard of a
// few pages catches every overflow; it costs address space only.
constexpr size_t kGuardSize = 64 * 1024;

// The scheduler's own context on this OS thread.
thread_local void* t_scheduler_sp = nullptr;
#if defined(SIMT_ASAN)
thread_local void* t_scheduler_fake_stack = nullptr;
thread_local const void* t_scheduler_bottom = nullptr;
thread_local size_t t_scheduler_size = 0;

// The OS thread's own stack, where the scheduler runs: the destination of a
// fiber's last switch.
void note_scheduler_stack() {
    if (t_scheduler_bottom) return;
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    t_scheduler_bottom = addr;
    t_scheduler_size = size;
}
#endif

}  // namespace
}  // namespace simt

#if defined(__x86_64__)

// switch_context(save, next): saves the callee-saved registers on the
// current stack, stores the stack pointer in *save and continues on the stack
// `next`. The floating-point control state is not switched: every fiber of a
// block runs on one OS thread, in the mode of the block's kernel.
extern "C" void simt_switch_context(void** save, void* next) __attribute__((visibility("hidden")));
extern "C" void simt_fiber_trampoline() __attribute__((visibility("hidden")));
extern "C" void simt_fiber_entry(simt::fiber* f) __attribute__((visibility("hidden"), used));

asm(R"(
    .text
    .globl simt_switch_context
    .hidden simt_switch_context
    .type simt_switch_context,@function
simt_switch_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size simt_switch_context, .-simt_switch_context

    .globl simt_fiber_trampoline
    .hidden simt_fiber_trampoline
    .type simt_fiber_trampoline,@function
simt_fiber_trampoline:
    movq %rbx, %rdi
    call simt_fiber_entry
    ud2
    .size simt_fiber_trampoline, .-simt_fiber_trampoline
)");

extern "C" void simt_fiber_entry(simt::fiber* f) {
#  if defined(SIMT_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#  endif
    f->entry(f);
    simt::finish(*f);
}

namespace simt {
namespace {

// Lays out a fresh stack so that switching to it pops zeroed registers and
// "returns" into the trampoline with rbx = f.
void initialise_stack(fiber& f) {
    // Stagger the tops by a cache line per fiber: identical offsets would put
    // every fiber's hot frame into the same L1 sets.
    const size_t colour = static_cast<size_t>(f.tid & 63) * 64;
    auto* top = reinterpret_cast<uint64_t*>(f.stack_lo + f.stack_size - colour);  // 16-byte aligned
    top[-1] = reinterpret_cast<uint64_t>(&simt_fiber_trampoline);
    top[-2] = 0;                                 // rbp: ends frame-pointer walks
    top[-3] = reinterpret_cast<uint64_t>(&f);    // rbx
    top[-4] = top[-5] = top[-6] = top[-7] = 0;   // r12..r15
    f.sp = &top[-7];
}

void switch_into(fiber& f) { simt_switch_context(&t_scheduler_sp, f.sp); }
void switch_out(fiber& f) { simt_switch_context(&f.sp, t_scheduler_sp); }
void switch_between(fiber& from, fiber& to) { simt_switch_context(&from.sp, to.sp); }

}  // namespace
}  // namespace simt

#else  // portable fallback

namespace simt {
namespace {

thread_local ucontext_t t_scheduler_context;

void fiber_start(unsigned hi, unsigned lo) {
    auto* f = reinterpret_cast<fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
#  if defined(SIMT_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#  endif
    f->entry(f);
    finish(*f);
}

void initialise_stack(fiber& f) {
    if (!f.native_context) f.native_context = new ucontext_t();
    auto* uc = static_cast<ucontext_t*>(f.native_context);
    getcontext(uc);
    uc->uc_stack.ss_sp = f.stack_lo;
    uc->uc_stack.ss_size = f.stack_size;
    uc->uc_link = nullptr;
    const auto p = reinterpret_cast<uintptr_t>(&f);
    makecontext(uc, reinterpret_cast<void (*)()>(&fiber_start), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p));
}

void switch_into(fiber& f) { swapcontext(&t_scheduler_context, static_cast<ucontext_t*>(f.native_context)); }
void switch_out(fiber& f) { swapcontext(static_cast<ucontext_t*>(f.native_context), &t_scheduler_context); }
void switch_between(fiber& from, fiber& to) {
    swapcontext(static_cast<ucontext_t*>(from.native_context), static_cast<ucontext_t*>(to.native_context));
}

}  // namespace
}  // namespace simt

#endif

namespace simt {
namespace {

unsigned char* map_stack(size_t size) {
    void* p = mmap(nullptr, size + kGuardSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mprotect(p, kGuardSize, PROT_NONE);  // an overflowing kernel thread faults instead of corrupting its neighbour
    return static_cast<unsigned char*>(p) + kGuardSize;
}

void unmap_stack(unsigned char* lo, size_t size) { munmap(lo - kGuardSize, size + kGuardSize); }

struct sigaction g_previous_segv;

bool in_guard(const fiber& f, uintptr_t address) {
    const auto lo = reinterpret_cast<uintptr_t>(f.stack_lo);
    return address < lo && address >= lo - kGuardSize;
}

// A fault in the guard of the running fiber's stack stops that fiber and
// returns to the block's scheduler; any other fault goes to the handler that
// was installed before.
void on_segv(int sig, siginfo_t* info, void* context) {
    fiber* f = simt_coords.current;
#if defined(__x86_64__)
    const auto sp = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
    if (f && (in_guard(*f, reinterpret_cast<uintptr_t>(info->si_addr)) || in_guard(*f, sp))) {
        f->overflowed = true;
        f->abandoned = true;  // its frames are left as they were
        finish(*f);
    }
#endif
    if (g_previous_segv.sa_flags & SA_SIGINFO) {
        g_previous_segv.sa_sigaction(sig, info, context);
    } else if (g_previous_segv.sa_handler == SIG_DFL || g_previous_segv.sa_handler == SIG_IGN) {
        signal(sig, SIG_DFL);  // the faulting instruction runs again and ends the process as it would have
    } else {
        g_previous_segv.sa_handler(sig);
    }
}

// The handler runs on an alternate stack of the OS thread, since the fiber's
// own stack is exhausted.
void install_overflow_handler() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        constexpr size_t kAltStackSize = 64 * 1024;
        void* p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {  // kept for the life of the thread
            stack_t alt{};
            alt.ss_sp = p;
            alt.ss_size = kAltStackSize;
            sigaltstack(&alt, nullptr);
        }
    }
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_sigaction = &on_segv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;  // NODEFER: the handler does not return
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &g_previous_segv);
    });
}

}  // namespace

size_t fiber_stack_size() { return kStackSize; }

fiber_pool::fiber_pool() : fibers_(new fiber[kMaxFibers]) { install_overflow_handler(); }

fiber_pool::~fiber_pool() {
    for (int i = 0; i < mapped_; ++i) {
#if defined(SIMT_TSAN)
        if (fibers_[i].tsan_fiber) __tsan_destroy_fiber(fibers_[i].tsan_fiber);
#endif
        unmap_stack(fibers_[i].stack_lo, fibers_[i].stack_size);
#if !defined(__x86_64__)
        delete static_cast<ucontext_t*>(fibers_[i].native_context);
#endif
    }
}

fiber* fiber_pool::prepare(int n, void (*entry)(fiber*)) {
    if (n > kMaxFibers) throw std::length_error("more threads in a block than " + std::to_string(kMaxFibers));
    for (; mapped_ < n; ++mapped_) {
        fibers_[mapped_].stack_lo = map_stack(kStackSize);
        fibers_[mapped_].stack_size = kStackSize;
    }
    for (int i = 0; i < n; ++i) {
        fiber& f = fibers_[i];
#if defined(SIMT_ASAN)
        if (f.abandoned) __asan_unpoison_memory_region(f.stack_lo, f.stack_size);
#endif
        f.abandoned = false;
        f.overflowed = false;
        f.entry = entry;
        f.tid = i;
        initialise_stack(f);
#if defined(SIMT_TSAN)
        // A fresh state per start: the last run left the frames of its final switch (or of a fault) open.
        if (f.tsan_fiber) __tsan_destroy_fiber(f.tsan_fiber);
        f.tsan_fiber = __tsan_create_fiber(0);
#endif
    }
    return fibers_.get();
}

void resume(fiber& f) {
#if defined(SIMT_ASAN)
    note_scheduler_stack();
    __sanitizer_start_switch_fiber(&t_scheduler_fake_stack, f.stack_lo, f.stack_size);
#endif
#if defined(SIMT_TSAN)
    if (!t_scheduler_tsan) t_scheduler_tsan = __tsan_get_current_fiber();
#endif
    announce_switch(f.tsan_fiber);
    switch_into(f);
#if defined(SIMT_ASAN)
    __sanitizer_finish_switch_fiber(t_scheduler_fake_stack, nullptr, nullptr);
#endif
}

#if !defined(__x86_64__) || defined(SIMT_ASAN) || defined(SIMT_TSAN)  // else inline in the header
void transfer(fiber& from, fiber& to) {
#  if defined(SIMT_ASAN)
    __sanitizer_start_switch_fiber(&from.asan_fake_stack, to.stack_lo, to.stack_size);
#  endif
    announce_switch(to.tsan_fiber);
    switch_between(from, to);
#  if defined(SIMT_ASAN)
    __sanitizer_finish_switch_fiber(from.asan_fake_stack, nullptr, nullptr);
#  endif
}
#endif

void finish_into(fiber& f, fiber& next) {
#if defined(SIMT_ASAN)
    __sanitizer_start_switch_fiber(nullptr, next.stack_lo, next.stack_size);
#endif
    announce_switch(next.tsan_fiber);
    switch_between(f, next);
    __builtin_unreachable();
}

void finish(fiber& f) {
#if defined(SIMT_ASAN)
    __sanitizer_start_switch_fiber(nullptr, t_scheduler_bottom, t_scheduler_size);
#endif
#if defined(SIMT_TSAN)
    announce_switch(t_scheduler_tsan);
#endif
    switch_out(f);
    __builtin_unreachable();
}

}  // namespace simt
