// Streams, events, stream capture and graphs.
//
// Every stream has a worker thread that runs its operations in submission
// order, asynchronously from the host. The legacy default stream waits for
// all prior work of blocking streams, and blocking streams wait for prior
// legacy work; non-blocking streams do neither. Events are positions in a
// stream's sequence of operations. A destroyed stream keeps running what was
// queued on it, and every device-wide wait covers it until it has drained.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "simt/internal.h"
#include "simt/retain.h"
#include "simt/testing.h"

// Event state; an event handle is the address of one of these. Recording binds it either to a
// stream position or to a capture, and resets the other.
struct CUevent_st {
    unsigned flags = 0;
    // Stays false until the first record. Waiting on, querying or synchronising an unrecorded
    // event succeeds at once.
    bool recorded = false;
    std::shared_ptr<simt::stream> stream;  // where it was last recorded outside a capture
    // The stream's submitted count just after the record's marker. The event has completed once
    // that stream's completed count reaches it.
    uint64_t seq = 0;
    std::shared_ptr<simt::capture_sequence> capture;  // set when last recorded in a capture
};

struct CUgraph_st {
    std::vector<simt::operation> ops;
    std::shared_ptr<simt::graph_memory> memory;
};

// Holds its own copy of the graph's operations, so destroying the graph leaves the executable
// usable.
struct CUgraphExec_st {
    std::vector<simt::operation> ops;
    std::shared_ptr<simt::graph_memory> memory;
    // End of the previous launch: the next one starts after it, on any stream.
    std::shared_ptr<simt::stream> last_stream;
    // Compared with last_stream->completed by cudaGraphLaunch to decide whether a launch on
    // another stream must wait.
    uint64_t last_seq = 0;
};

namespace simt {
namespace {

// Caller objects retained for the work that one thread enqueues next.
struct retained_group {
    std::vector<std::shared_ptr<const void>> objects;
    bool attached = false;  // some operation holds it: later objects start a new group
};

// One per process. Its mutex guards every field here and also each stream's queue, counters and
// capture, which the workers read under the same lock.
struct registry {
    std::mutex mutex;
    std::shared_ptr<stream> legacy;
    // Keyed by the stream object's address, which is the handle given to callers. Destroyed
    // streams move to draining and are no longer found here.
    std::unordered_map<const void*, std::shared_ptr<stream>> streams;
    std::vector<std::shared_ptr<stream>> draining;  // destroyed, with work still queued
    // Live handles. Each lookup checks membership before dereferencing a handle, so a destroyed or
    // unknown handle gives an error instead.
    std::unordered_set<const void*> events;
    std::unordered_set<const void*> graphs;
    std::unordered_set<const void*> execs;
    // Holds the groups that workers finished with, so that their objects are released by
    // release_finished_retained on a caller's thread.
    std::vector<std::shared_ptr<const void>> finished;  // retained groups whose operations have run
    graph_counts counts;
};

void run_worker(std::shared_ptr<stream> s, registry* r);

registry& reg() {
    // The static initialiser runs once, even under concurrent first calls. The first call of any
    // runtime entry point starts the legacy stream's worker.
    static registry* r = [] {
        auto* fresh = new registry();  // never destroyed: workers outlive static destructors
        note_threads_started();
        fresh->legacy = std::make_shared<stream>();
        fresh->legacy->legacy = true;
        std::thread(run_worker, fresh->legacy, fresh).detach();
        return fresh;
    }();
    return *r;
}

// Stream work that throws faults the context instead of ending the process.
void run_guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        // The fault becomes the sticky error, so later synchronisations and any operation marked
        // skip_after_fault see it.
        set_fault(cudaErrorUnknown, std::string("stream work threw: ") + e.what());
    } catch (...) {
        set_fault(cudaErrorUnknown, "stream work threw an exception not derived from std::exception");
    }
}

void run_worker(std::shared_ptr<stream> s, registry* r) {
    // The worker holds the registry lock except while it runs work or waits in a condition
    // variable.
    std::unique_lock<std::mutex> guard(r->mutex);
    for (;;) {
        s->work_cv.wait(guard, [&] { return !s->queue.empty() || s->closing; });
        // A closing stream with work still queued drains that work first; it exits only once the
        // queue is empty.
        if (s->queue.empty()) break;  // closing and drained
        operation op = std::move(s->queue.front());
        s->queue.pop_front();
        if (op.wait_for) {
            // A wait operation blocks this worker until the target stream has completed wait_seq
            // operations; the wait releases the lock meanwhile.
            wait_completed_locked(guard, *op.wait_for, op.wait_seq);
        } else if (op.work) {
            // The sticky error is read under the lock, just before the work would start.
            const bool skip = op.skip_after_fault && sticky_error() != cudaSuccess;
            guard.unlock();
            if (!skip) run_guarded(op.work);
            op.work = nullptr;  // the closure and what the operation keeps go outside the lock
            op.keep.reset();
            guard.lock();
        }
        // Caller objects may only be released on a caller's thread.
        if (op.retained) r->finished.push_back(std::move(op.retained));
        // Waiters are notified only when the lowest count any of them needs is reached. With a
        // waiter at 10, completions 8 and 9 wake no one and 10 does.
        if (++s->completed >= s->wake_at) {
            s->wake_at = UINT64_MAX;  // waiters not yet satisfied register again
            s->done_cv.notify_all();
        }
    }
    // Still under the lock, a destroyed stream leaves draining once its queue is empty. After
    // that, device-wide waits no longer cover it.
    auto& d = r->draining;
    for (auto it = d.begin(); it != d.end(); ++it)
        if (*it == s) {
            d.erase(it);
            break;
        }
}

// Each thread's current group; the thread retains objects into it and attaches it to its enqueued
// operations.
thread_local std::shared_ptr<retained_group>* t_retained = nullptr;  // leaked with its thread

// Every stream besides the legacy one that device-wide waits cover: the live
// ones and the destroyed ones still draining.
template <class F>
void for_each_stream_locked(F&& f) {
    registry& r = reg();
    for (auto& [handle, s] : r.streams) f(s);
    for (auto& s : r.draining) f(s);
}

// Each push raises submitted by one, and run_worker raises completed by one per operation. So
// completed == submitted means the stream is idle.
void push_locked(const std::shared_ptr<stream>& s, operation op) {
    s->queue.push_back(std::move(op));
    ++s->submitted;
    s->work_cv.notify_one();
}

// Nothing is pushed for an idle target. Otherwise the wait covers everything the target has so
// far: with submitted 7 and completed 5, the wait is for count 7.
void push_wait_locked(const std::shared_ptr<stream>& s, const std::shared_ptr<stream>& target) {
    if (target->submitted > target->completed) {
        operation w;
        w.wait_for = target;
        w.wait_seq = target->submitted;
        push_locked(s, std::move(w));
    }
}

void invalidate(const std::shared_ptr<capture_sequence>& c) { c->invalidated = true; }

// The caller holds the lock; the membership test decides whether the handle is dereferenced.
CUevent_st* find_event(cudaEvent_t e) {
    return reg().events.count(e) ? e : nullptr;
}

}  // namespace

// Runs when the last owner drops the memory: the capture, the graph, an executable, or a queued
// operation through keep. It returns every stream-ordered allocation of the graph.
graph_memory::~graph_memory() {
    for (void* p : ptrs) release(p, memory_kind::stream_ordered);
}

std::mutex& lock() { return reg().mutex; }

std::shared_ptr<stream> find_stream(cudaStream_t handle) {
    registry& r = reg();
    // Both nullptr and cudaStreamLegacy name the legacy stream, which is never destroyed.
    if (handle == nullptr || handle == cudaStreamLegacy) return r.legacy;
    auto it = r.streams.find(handle);
    return it == r.streams.end() ? nullptr : it->second;
}

cudaError_t enqueue_locked(const std::shared_ptr<stream>& s, operation op) {
    registry& r = reg();
    // While a stream captures, operations are recorded into the capture and never run. The
    // retained group and the implicit legacy ordering do not apply to them.
    if (s->capture) {
        if (s->capture->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
        s->capture->ops.push_back(std::move(op));
        return cudaSuccess;
    }
    if (s->legacy) {
        for (auto& [handle, b] : r.streams) {
            if (b->non_blocking) continue;
            // A legacy enqueue would join a capturing blocking stream, so that capture is
            // invalidated and the enqueue fails.
            if (b->capture) {
                invalidate(b->capture);
                return fail(cudaErrorStreamCaptureImplicit);
            }
        }
        // The legacy stream waits for every blocking stream, including destroyed ones still
        // draining.
        for_each_stream_locked([&](const std::shared_ptr<stream>& b) {
            if (!b->non_blocking) push_wait_locked(s, b);
        });
    } else if (!s->non_blocking) {
        // A blocking stream waits for the legacy work queued before this operation.
        push_wait_locked(s, r.legacy);
    }
    // The thread's current group goes on each operation enqueued until the next retain or release.
    // Marking it attached makes the next retain start a new group. The group's objects live until
    // the last operation holding them has finished and been released.
    if (t_retained && *t_retained && !op.retained) {
        (*t_retained)->attached = true;
        op.retained = *t_retained;
    }
    push_locked(s, std::move(op));
    return cudaSuccess;
}

cudaError_t enqueue(cudaStream_t handle, operation op) {
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    // An unknown or destroyed handle fails here without queueing anything.
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    return enqueue_locked(s, std::move(op));
}

void wait_completed_locked(std::unique_lock<std::mutex>& guard, stream& s, uint64_t count) {
    // A loop, because done_cv fires at the lowest registered count, which may belong to another
    // waiter, and because of spurious wakeups. Each pass lowers wake_at to this waiter's count
    // again.
    while (s.completed < count) {
        s.wake_at = std::min(s.wake_at, count);
        s.done_cv.wait(guard);
    }
}

void wait_idle_locked(std::unique_lock<std::mutex>& guard, const std::shared_ptr<stream>& s) {
    // Waits only for what was submitted when the call began; later submissions are not covered.
    wait_completed_locked(guard, *s, s->submitted);
}

void wait_all_idle_locked(std::unique_lock<std::mutex>& guard) {
    // The streams are copied first because each wait releases the lock, during which streams may
    // be created, destroyed or leave draining.
    std::vector<std::shared_ptr<stream>> all{reg().legacy};
    for_each_stream_locked([&](const std::shared_ptr<stream>& s) { all.push_back(s); });
    for (auto& s : all) wait_idle_locked(guard, s);
}

void retain_for_next_work(std::shared_ptr<const void> object) {
    // The per-thread slot is allocated on first use and never freed.
    if (!t_retained) t_retained = new std::shared_ptr<retained_group>();
    auto& group = *t_retained;
    // A fresh group starts when the thread has none or when operations already hold the current
    // one.
    if (!group || group->attached) group = std::make_shared<retained_group>();
    group->objects.push_back(std::move(object));
}

void release_finished_retained() {
    std::vector<std::shared_ptr<const void>> done;
    {
        std::lock_guard<std::mutex> guard(lock());
        // Every finished group from every thread is taken, not only this thread's, and released
        // outside the lock.
        done.swap(reg().finished);
    }
    // The thread's own reference to a group that operations took: they hold it now.
    if (t_retained && *t_retained && (*t_retained)->attached) t_retained->reset();
}  // `done` is released here, on the caller's thread

graph_counts graph_counters() {
    std::lock_guard<std::mutex> guard(lock());
    return reg().counts;
}

cudaError_t check_unsafe_during_capture_locked() {
    // Any Global-mode capture, or a ThreadLocal capture begun by this thread, is invalidated and
    // makes the caller fail. A Relaxed capture never does.
    const auto me = std::this_thread::get_id();
    for (auto& [handle, s] : reg().streams) {
        const auto& c = s->capture;
        if (!c) continue;
        if (c->mode == cudaStreamCaptureModeGlobal ||
            (c->mode == cudaStreamCaptureModeThreadLocal && c->owner == me)) {
            invalidate(c);
            return cudaErrorStreamCaptureUnsupported;
        }
    }
    return cudaSuccess;
}

}  // namespace simt

using namespace simt;

// ---- streams ------------------------------------------------------------------

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* out, unsigned int flags) {
    // Only the cudaStreamNonBlocking bit is accepted. A flag value with any other bit set fails
    // with cudaErrorInvalidValue.
    if (!out || (flags & ~cudaStreamNonBlocking)) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaStreamCreateWithFlags")) return fail(e);
    registry& r = reg();
    auto s = std::make_shared<simt::stream>();
    s->non_blocking = (flags & cudaStreamNonBlocking) != 0;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // The stream is registered before its worker starts, and its address is the handle
        // returned.
        r.streams[s.get()] = s;
    }
    std::thread(run_worker, s, &r).detach();
    *out = reinterpret_cast<cudaStream_t>(s.get());
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t handle) {
    if (cudaError_t e = entry_status("cudaStreamDestroy")) return fail(e);
    registry& r = reg();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.streams.find(handle);
    if (it == r.streams.end()) return fail(cudaErrorInvalidResourceHandle);
    // Queued work still completes; the worker exits once the queue is drained.
    auto& s = it->second;
    // A capture on the destroyed stream is invalidated and loses its origin, so events recorded in
    // it stop counting as active in cudaStreamWaitEvent.
    if (s->capture) {
        invalidate(s->capture);
        s->capture->origin.reset();
        s->capture.reset();
    }
    // The worker finishes the queued work and then exits. Until then, draining keeps the stream
    // under device-wide waits.
    s->closing = true;
    s->work_cv.notify_all();
    r.draining.push_back(s);
    r.streams.erase(it);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t handle) {
    if (cudaError_t e = entry_status("cudaStreamSynchronize")) return fail(e);
    std::unique_lock<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (s->capture) {
        invalidate(s->capture);
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    if (s->legacy) {  // the legacy stream also waits for the blocking streams
        // The marker operation carries the implicit waits for blocking streams, so waiting for it
        // covers them too. It fails if a blocking stream is capturing.
        if (cudaError_t e = enqueue_locked(s, operation{})) return e;
    }
    wait_idle_locked(guard, s);
    // Checked after the wait, so a fault raised by work that just ran makes the synchronisation
    // fail.
    if (cudaError_t st = sticky_error()) return fail(st);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t handle) {
    if (cudaError_t e = entry_status("")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (s->capture) {
        invalidate(s->capture);
        return fail(cudaErrorStreamCaptureUnsupported);
    }
    // A sticky fault is reported ahead of readiness, even on an idle stream.
    if (cudaError_t st = sticky_error()) return fail(st);
    return s->completed >= s->submitted ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaDeviceSynchronize() {
    if (cudaError_t e = entry_status("cudaDeviceSynchronize")) return fail(e);
    std::unique_lock<std::mutex> guard(lock());
    if (cudaError_t e = check_unsafe_during_capture_locked()) return fail(e);
    wait_all_idle_locked(guard);
    if (cudaError_t st = sticky_error()) return fail(st);
    return cudaSuccess;
}

// ---- events -------------------------------------------------------------------

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* out, unsigned int flags) {
    if (!out || (flags & ~(cudaEventBlockingSync | cudaEventDisableTiming))) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaEventCreateWithFlags")) return fail(e);
    auto* e = new CUevent_st();
    e->flags = flags;
    std::lock_guard<std::mutex> guard(lock());
    reg().events.insert(e);
    *out = e;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t handle) {
    if (cudaError_t e = entry_status("cudaEventRecord")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    CUevent_st* e = find_event(event);
    auto s = find_stream(handle);
    if (!e || !s) return fail(cudaErrorInvalidResourceHandle);
    // In a capture, no marker is queued; the event only points at the capture.
    if (s->capture) {
        if (s->capture->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
        e->recorded = true;
        e->capture = s->capture;
        e->stream.reset();
        return cudaSuccess;
    }
    // A marker operation gives the event its position, including the implicit
    // waits of the legacy stream.
    if (cudaError_t err = enqueue_locked(s, operation{})) return err;
    e->recorded = true;
    e->capture.reset();
    e->stream = s;
    // The marker is the last operation pushed, so seq is the count at which everything before the
    // record has run.
    e->seq = s->submitted;
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t handle, cudaEvent_t event, unsigned int flags) {
    if (cudaError_t e = entry_status("cudaStreamWaitEvent")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    CUevent_st* e = find_event(event);
    auto s = find_stream(handle);
    if (!e || !s) return fail(cudaErrorInvalidResourceHandle);
    if (flags != 0) return fail(cudaErrorInvalidValue);
    if (!e->recorded) return cudaSuccess;
    if (e->capture) {
        // The capture counts as active only while it is still running on its origin stream.
        // cudaStreamEndCapture and cudaStreamDestroy reset origin, so waiting on an event from an
        // ended capture does nothing.
        const bool active = e->capture->origin && e->capture->origin->capture == e->capture;
        if (!active) return cudaSuccess;
        if (s->capture == e->capture) return cudaSuccess;  // one capture sequence is already ordered
        return fail(cudaErrorNotSupported);  // joining another stream into a capture is not implemented
    }
    // A capturing stream cannot wait on work outside its capture, so its capture is invalidated.
    if (s->capture) {
        invalidate(s->capture);
        return fail(cudaErrorStreamCaptureIsolation);
    }
    operation w;
    w.wait_for = e->stream;
    w.wait_seq = e->seq;
    return enqueue_locked(s, std::move(w));
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (cudaError_t e = entry_status("")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    CUevent_st* e = find_event(event);
    if (!e) return fail(cudaErrorInvalidResourceHandle);
    if (e->capture) return fail(cudaErrorCapturedEvent);
    if (!e->recorded) return cudaSuccess;
    return e->stream->completed >= e->seq ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = entry_status("")) return fail(e);
    std::unique_lock<std::mutex> guard(lock());
    CUevent_st* e = find_event(event);
    if (!e) return fail(cudaErrorInvalidResourceHandle);
    if (e->capture) return fail(cudaErrorCapturedEvent);
    if (e->recorded) {
        // Reading e->stream after the wait, which releases the lock, is also avoided by this copy.
        auto s = e->stream;  // keeps the stream (and what the wait uses) alive
        wait_completed_locked(guard, *s, e->seq);
    }
    if (cudaError_t st = sticky_error()) return fail(st);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (cudaError_t e = entry_status("cudaEventDestroy")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    // The handle leaves the set before it is deleted. Streams and captures the event referred to
    // are only shared, not owned by it alone.
    if (!reg().events.erase(event)) return fail(cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

// ---- capture and graphs ---------------------------------------------------------

cudaError_t cudaStreamBeginCapture(cudaStream_t handle, cudaStreamCaptureMode mode) {
    if (cudaError_t e = entry_status("cudaStreamBeginCapture")) return fail(e);
    // Accepts only the modes from Global to Relaxed.
    if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed) return fail(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (s->legacy) return fail(cudaErrorStreamCaptureUnsupported);
    if (s->capture) return fail(cudaErrorIllegalState);
    auto c = std::make_shared<capture_sequence>();
    c->mode = mode;
    // Both the ThreadLocal check in check_unsafe_during_capture_locked and cudaStreamEndCapture
    // compare against this thread.
    c->owner = std::this_thread::get_id();
    c->origin = s;
    s->capture = c;
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t handle, cudaGraph_t* graph) {
    if (!graph) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaStreamEndCapture")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (!s->capture) return fail(cudaErrorIllegalState);
    auto c = s->capture;
    // Only Relaxed captures may be ended from a thread other than the one that began them.
    if (c->mode != cudaStreamCaptureModeRelaxed && c->owner != std::this_thread::get_id())
        return fail(cudaErrorStreamCaptureWrongThread);
    // The capture is detached before the invalidation check, so an invalidated capture also ends
    // here and the stream can capture again.
    s->capture.reset();
    c->origin.reset();
    *graph = nullptr;
    if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);  // captured memory goes with c
    // The graph takes the recorded operations and shares the capture's memory.
    auto* g = new CUgraph_st{std::move(c->ops), c->memory};
    reg().graphs.insert(g);
    ++reg().counts.captures;
    *graph = g;
    return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t handle, cudaStreamCaptureStatus* status) {
    if (cudaError_t e = entry_status("")) return fail(e);
    if (!status) return fail(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s) return fail(cudaErrorInvalidResourceHandle);
    if (!s->capture)
        *status = cudaStreamCaptureStatusNone;
    else
        *status = s->capture->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
    return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
    if (!exec || flags != 0) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaGraphInstantiate")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    if (!reg().graphs.count(graph)) return fail(cudaErrorInvalidValue);
    // The executable copies the operations and starts with no previous launch.
    auto* x = new CUgraphExec_st{graph->ops, graph->memory, nullptr, 0};
    reg().execs.insert(x);
    ++reg().counts.instantiations;
    *exec = x;
    return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t handle) {
    if (cudaError_t e = entry_status("cudaGraphLaunch")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    auto s = find_stream(handle);
    if (!s || !reg().execs.count(exec)) return fail(cudaErrorInvalidResourceHandle);
    const bool running = !s->capture;
    // Launches on the same stream are already ordered by its queue. A previous launch on another
    // stream that has not finished gets a wait first, so two launches of one executable never
    // overlap.
    if (running && exec->last_stream && exec->last_stream != s && exec->last_stream->completed < exec->last_seq) {
        operation w;
        w.wait_for = exec->last_stream;
        w.wait_seq = exec->last_seq;
        if (cudaError_t e = enqueue_locked(s, std::move(w))) return e;
    }
    // Each queued operation owns the graph's memory, which outlives a
    // destruction of the graph and its executable while the launch is queued.
    for (const operation& op : exec->ops) {
        operation copy = op;
        // The copy is queued, or recorded if the stream is capturing.
        copy.keep = exec->memory;
        if (cudaError_t e = enqueue_locked(s, std::move(copy))) return e;
    }
    if (running) {
        exec->last_stream = s;
        // A launch into a capture is not recorded as the previous launch, because it runs only
        // when the graph it was captured into is launched.
        exec->last_seq = s->submitted;
    }
    ++reg().counts.launches;
    return cudaSuccess;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
    if (cudaError_t e = entry_status("cudaGraphExecDestroy")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    if (!reg().execs.erase(exec)) return fail(cudaErrorInvalidResourceHandle);
    delete exec;
    return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    if (cudaError_t e = entry_status("cudaGraphDestroy")) return fail(e);
    std::lock_guard<std::mutex> guard(lock());
    if (!reg().graphs.erase(graph)) return fail(cudaErrorInvalidResourceHandle);
    delete graph;
    return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t handle, cudaHostFn_t fn, void* user_data) {
    if (!fn) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("")) return fail(e);
    operation op;
    // The function runs on the stream's worker through run_guarded, so an exception it throws
    // faults the context. user_data is passed through as given.
    op.work = [fn, user_data] { fn(user_data); };
    return enqueue(handle, std::move(op));
}
