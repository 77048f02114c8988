// Stream order and asynchrony, events, the legacy default stream, stream
// capture and graph replay, stream-ordered allocation.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/scan.h"
#include "harness.h"

namespace {

// Holds its stream until the host opens the gate (or five seconds pass).
__global__ void gate_kernel(const int* gate, int* out, int value) {
    // The deadline bounds the wait, so a test that never opens the gate still finishes. The
    // acquire load pairs with open_gate's release store.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(gate, __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    *out = value;
}
REGISTER_KERNEL(gate_kernel, 1, plain);

__global__ void copy_kernel(const int* src, int* dst) { *dst = *src; }
REGISTER_KERNEL(copy_kernel, 1, plain);

__global__ void increment_kernel(int* x) { ++*x; }
REGISTER_KERNEL(increment_kernel, 1, plain);

// The release store makes the host's earlier writes visible to the kernel that sees the gate open.
void open_gate(int* gate) { __atomic_store_n(gate, 1, __ATOMIC_RELEASE); }

// 30 ms gives queued work time to reach a closed gate before a test checks that work behind it has
// not run.
void let_streams_run() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

cudaStream_t make_stream(unsigned flags) {
    cudaStream_t s = nullptr;
    // EXPECT rather than ASSERT, because googletest's ASSERT macros can only be used in functions
    // that return void.
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, flags), cudaSuccess);
    return s;
}

// Pairs a captured graph with its executable; the caller destroys both.
struct captured_graph {
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
};

// Ends the capture on s and instantiates what it recorded.
captured_graph end_capture_and_instantiate(cudaStream_t s) {
    captured_graph g;
    EXPECT_EQ(cudaStreamEndCapture(s, &g.graph), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&g.exec, g.graph, 0), cudaSuccess);
    return g;
}

// A graph that allocates an int stream-ordered during its capture (so the
// graph owns it), zeroes and increments it and copies it to *result.
captured_graph capture_scratch_increment(cudaStream_t s, int* result) {
    int* captured = nullptr;
    // Thread-local mode ties the capture to this thread, and every call below is recorded rather
    // than run.
    EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    EXPECT_EQ(cudaMallocAsync(reinterpret_cast<void**>(&captured), sizeof(int), s), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(captured, 0, sizeof(int), s), cudaSuccess);
    launch(increment_kernel, dim3(1), dim3(1), 0, s, captured);
    launch(copy_kernel, dim3(1), dim3(1), 0, s, captured, result);
    // Because the free is captured as well, the graph owns the block. Each replay zeroes it first,
    // so one replay leaves *result at 1, not a running total.
    EXPECT_EQ(cudaFreeAsync(captured, s), cudaSuccess);
    return end_capture_and_instantiate(s);
}

}  // namespace

TEST_F(Runtime, StreamRunsInOrderAndAsynchronously) {
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    int gate = 0, x = 0, y = 0;
    // x becomes 1 only once the gate opens, and the copy queued behind it must wait for that.
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &gate, &x, 1);
    launch(copy_kernel, dim3(1), dim3(1), 0, s, &x, &y);
    let_streams_run();
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);  // the host was not held up
    EXPECT_EQ(y, 0);
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(y, 1);  // the copy ran after the gated kernel
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // Once a stream is destroyed, its handle is rejected as invalid.
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
}

TEST_F(Runtime, EventOrdersWorkAcrossStreams) {
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), cudaSuccess);
    int gate = 0, x = 0, y = 0;
    launch(gate_kernel, dim3(1), dim3(1), 0, a, &gate, &x, 7);
    // The event marks the point after the gated kernel, so b's copy cannot run before x holds 7.
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    launch(copy_kernel, dim3(1), dim3(1), 0, b, &x, &y);
    let_streams_run();
    // The gate is still closed, so neither the event nor b's copy has been reached.
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(y, 7);
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    cudaEventDestroy(e);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}

// Host threads and another stream's worker wait for different positions of
// one stream: each wakes once its own position is reached, not before and not
// only when the last one is.
TEST_F(Runtime, WaitersForDifferentPositionsEachWakeAtTheirs) {
    cudaStream_t s = make_stream(cudaStreamNonBlocking), other = make_stream(cudaStreamNonBlocking);
    cudaEvent_t early = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&early, cudaEventDisableTiming), cudaSuccess);
    int g1 = 0, g2 = 0, x = 0, y = 0, z = 0;
    // Order on s: a gated write x=1, the event early, then a second gated write y=2. The stream
    // other waits on early and then copies x into z.
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &g1, &x, 1);
    ASSERT_EQ(cudaEventRecord(early, s), cudaSuccess);
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &g2, &y, 2);
    ASSERT_EQ(cudaStreamWaitEvent(other, early, 0), cudaSuccess);
    launch(copy_kernel, dim3(1), dim3(1), 0, other, &x, &z);

    std::atomic<bool> late_done{false}, early_done{false};
    std::thread late([&] {  // waits for the whole stream, registered first
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        late_done = true;
    });
    let_streams_run();
    std::thread soon([&] {
        EXPECT_EQ(cudaEventSynchronize(early), cudaSuccess);
        early_done = true;
    });
    let_streams_run();
    // Both gates are closed, so neither waiter may have woken yet.
    EXPECT_FALSE(early_done || late_done);
    // Opening g1 lets s reach early, so soon must wake, while late stays blocked behind g2.
    open_gate(&g1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!early_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(early_done);
    EXPECT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    // z is 1 because other's wait ended right after the first gated kernel, not at the end of s.
    EXPECT_EQ(z, 1);
    EXPECT_FALSE(late_done);
    open_gate(&g2);
    soon.join();
    late.join();
    EXPECT_EQ(y, 2);
    cudaEventDestroy(early);
    cudaStreamDestroy(s);
    cudaStreamDestroy(other);
}

TEST_F(Runtime, LegacyStreamSynchronisesWithBlockingStreamsOnly) {
    cudaStream_t blocking = make_stream(cudaStreamDefault), free = make_stream(cudaStreamNonBlocking);
    int g1 = 0, x1 = 0, y1 = 0;
    launch(gate_kernel, dim3(1), dim3(1), 0, blocking, &g1, &x1, 3);
    launch(copy_kernel, dim3(1), dim3(1), 0, nullptr, &x1, &y1);  // waits for the blocking stream
    int g2 = 0, x2 = 0, y2 = -1;
    launch(gate_kernel, dim3(1), dim3(1), 0, free, &g2, &x2, 4);
    let_streams_run();
    // The legacy stream is not ready because its copy waits behind the gated kernel on the
    // blocking stream.
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
    open_gate(&g1);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(y1, 3);
    launch(copy_kernel, dim3(1), dim3(1), 0, nullptr, &x2, &y2);  // does not wait for the non-blocking one
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    // y2 is 0, not its initial -1: the copy ran and read x2 while g2 was still closed, so it did
    // not wait for the non-blocking stream.
    EXPECT_EQ(y2, 0);
    EXPECT_EQ(cudaStreamQuery(free), cudaErrorNotReady);
    // Opening g2 keeps the device-wide wait below from sitting out the gate's five-second
    // deadline.
    open_gate(&g2);

    int g3 = 0, x3 = 0, y3 = 0;  // and a blocking stream waits for prior legacy work
    launch(gate_kernel, dim3(1), dim3(1), 0, nullptr, &g3, &x3, 5);
    launch(copy_kernel, dim3(1), dim3(1), 0, blocking, &x3, &y3);
    let_streams_run();
    // The copy on blocking is held by the gated kernel queued earlier on the legacy stream.
    EXPECT_EQ(cudaStreamQuery(blocking), cudaErrorNotReady);
    open_gate(&g3);
    ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
    EXPECT_EQ(y3, 5);
    // Drains every stream before they are destroyed and before the gated kernels' targets on this
    // frame go out of scope.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaStreamDestroy(blocking);
    cudaStreamDestroy(free);
}

TEST_F(Runtime, CaptureRecordsWithoutRunningAndGraphReplaysInOrder) {
    cudaStream_t s = make_stream(cudaStreamNonBlocking), other = make_stream(cudaStreamNonBlocking);
    int counter = 0;
    int* seen = nullptr;
    // -1 marks that the captured copy has not run yet.
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&seen), sizeof(int), cudaHostAllocDefault), cudaSuccess);
    *seen = -1;
    // Takes a snapshot so that only this test's captures, instantiations and launches are counted.
    const simt::graph_counts counts = simt::graph_counters();
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    cudaStreamCaptureStatus status;
    ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    launch(increment_kernel, dim3(1), dim3(1), 0, s, &counter);
    ASSERT_EQ(cudaMemcpyAsync(seen, &counter, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    launch(increment_kernel, dim3(1), dim3(1), 0, s, &counter);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Capture only recorded the work: even after a device-wide sync, nothing ran.
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(*seen, -1);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Three replays of two increments each: 3 × 2 = 6.
    EXPECT_EQ(counter, 6);
    // In the third replay the counter goes from 4 to 5, the copy stores 5, and then the counter
    // goes to 6.
    EXPECT_EQ(*seen, 5);  // the copy sits between the two increments of the last replay
    ASSERT_EQ(cudaGraphLaunch(exec, other), cudaSuccess);  // replays on whichever stream launches it
    ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    // One more replay adds two: 6 + 2 = 8.
    EXPECT_EQ(counter, 8);
    const simt::graph_counts now = simt::graph_counters();  // what tests of graph reuse read
    EXPECT_EQ(now.captures - counts.captures, 1u);
    EXPECT_EQ(now.instantiations - counts.instantiations, 1u);
    // Three launches on s plus one on other.
    EXPECT_EQ(now.launches - counts.launches, 4u);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    cudaFreeHost(seen);
    cudaStreamDestroy(s);
    cudaStreamDestroy(other);
}

TEST_F(Runtime, CallsIllegalDuringCaptureFailAndInvalidateIt) {
    struct capture_case {
        const char* name;
        cudaError_t (*offend)(cudaStream_t capturing);
        cudaError_t expected;
    };
    // static, so the captureless lambdas can use it; only captureless lambdas convert to the
    // function pointers the table holds.
    static int x = 0;
    const capture_case cases[] = {
        {"synchronize the capturing stream", [](cudaStream_t s) { return cudaStreamSynchronize(s); },
         cudaErrorStreamCaptureUnsupported},
        {"query the capturing stream", [](cudaStream_t s) { return cudaStreamQuery(s); },
         cudaErrorStreamCaptureUnsupported},
        {"cudaMalloc", [](cudaStream_t) { void* p; return cudaMalloc(&p, 16); }, cudaErrorStreamCaptureUnsupported},
        {"synchronous copy", [](cudaStream_t) { int y; return cudaMemcpy(&y, &x, 4, cudaMemcpyDeviceToHost); },
         cudaErrorStreamCaptureUnsupported},
        {"device synchronize", [](cudaStream_t) { return cudaDeviceSynchronize(); }, cudaErrorStreamCaptureUnsupported},
        {"legacy stream work", [](cudaStream_t) {
             launch(increment_kernel, dim3(1), dim3(1), 0, nullptr, &x);
             return cudaGetLastError();
         }, cudaErrorStreamCaptureImplicit},
        {"wait on uncaptured work", [](cudaStream_t s) {
             cudaEvent_t e;
             cudaStream_t outside;
             cudaEventCreate(&e);
             cudaStreamCreateWithFlags(&outside, cudaStreamNonBlocking);
             // The event is recorded on a stream outside the capture, so waiting on it would tie
             // uncaptured work into the graph.
             cudaEventRecord(e, outside);
             const cudaError_t r = cudaStreamWaitEvent(s, e, 0);
             cudaEventDestroy(e);
             cudaStreamDestroy(outside);
             return r;
         }, cudaErrorStreamCaptureIsolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cudaStream_t s = make_stream(cudaStreamDefault);  // blocking, so the legacy rule applies
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
        // Recorded, never run: an invalidated capture yields no graph, and x must stay 0.
        launch(increment_kernel, dim3(1), dim3(1), 0, s, &x);
        EXPECT_EQ(c.offend(s), c.expected);
        // A non-null starting value shows that the failed end of capture writes null.
        cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
        EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(graph, nullptr);
        // Clears the error left by the legacy launch case so it does not carry into the next case.
        cudaGetLastError();
        EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(x, 0);  // captured work never ran
}

TEST_F(Runtime, CaptureRulesOnStreamsAndThreads) {
    // The legacy stream cannot be captured.
    EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeThreadLocal), cudaErrorStreamCaptureUnsupported);
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    // A stream that is already capturing cannot begin again.
    EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaErrorIllegalState);
    cudaError_t from_other = cudaSuccess;
    // In thread-local mode only the thread that began the capture may end it.
    std::thread([&] {
        cudaGraph_t g;
        from_other = cudaStreamEndCapture(s, &g);
    }).join();
    EXPECT_EQ(from_other, cudaErrorStreamCaptureWrongThread);
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    // Once the capture has ended, the stream is no longer capturing, so ending it again is
    // illegal.
    EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorIllegalState);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(s);
}

TEST_F(Runtime, StreamOrderedAllocationLivesUntilItsFreeRuns) {
    const size_t before = simt::live_allocations();
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    int gate = 0, result = 0;
    int* scratch = nullptr;
    // Stream order: gated result=1, allocate scratch, increment result to 2, copy it into scratch,
    // copy scratch back into result, then free scratch.
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &gate, &result, 1);
    ASSERT_EQ(cudaMallocAsync(reinterpret_cast<void**>(&scratch), sizeof(int), s), cudaSuccess);
    launch(increment_kernel, dim3(1), dim3(1), 0, s, &result);
    ASSERT_EQ(cudaMemcpyAsync(scratch, &result, sizeof(int), cudaMemcpyDeviceToDevice, s), cudaSuccess);
    launch(copy_kernel, dim3(1), dim3(1), 0, s, scratch, &result);
    ASSERT_EQ(cudaFreeAsync(scratch, s), cudaSuccess);
    let_streams_run();
    EXPECT_EQ(simt::live_allocations(), before + 1);  // the free waits behind the gated work
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(simt::live_allocations(), before);

    // Allocated during capture: one address for every replay, released with the graph.
    const captured_graph g = capture_scratch_increment(s, &result);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(cudaGraphLaunch(g.exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(result, 1);
    // The graph's block stays live between replays.
    EXPECT_EQ(simt::live_allocations(), before + 1);
    cudaGraphExecDestroy(g.exec);
    cudaGraphDestroy(g.graph);
    EXPECT_EQ(simt::live_allocations(), before);
    cudaStreamDestroy(s);
}

TEST_F(Runtime, FreesOfForeignPointersAndUnknownHandlesFail) {
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
    // A null pointer is accepted and frees nothing.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(&local), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(&local)), cudaErrorInvalidResourceHandle);
    // 7 is not one of the defined copy directions.
    EXPECT_EQ(cudaMemcpy(&local, &local, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
}

TEST_F(Runtime, ExclusiveSumRunsInStreamOrderAndInPlace) {
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    size_t bytes = 0;
    // With null scratch, the call only writes the required byte count into bytes.
    ASSERT_EQ(device_exclusive_sum(nullptr, bytes, nullptr, nullptr, 5, s), cudaSuccess);
    ASSERT_GT(bytes, 0u);
    void* scratch = nullptr;
    ASSERT_EQ(cudaMallocAsync(&scratch, bytes, s), cudaSuccess);
    int gate = 0, first = 0;
    int v[5] = {3, 1, 4, 1, 5};
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &gate, &first, 9);
    launch(copy_kernel, dim3(1), dim3(1), 0, s, &first, &v[0]);  // the sum must see this write
    // In-place sum over {9, 1, 4, 1, 5}, once the gated copy has set v[0] to 9.
    ASSERT_EQ(device_exclusive_sum(scratch, bytes, v, v, 5, s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(scratch, s), cudaSuccess);
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const int expected[5] = {0, 9, 10, 14, 15};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], expected[i]);
    size_t small = 1;
    // One byte is below the scratch size reported above, so the call is rejected.
    EXPECT_EQ(device_exclusive_sum(v, small, v, v, 5, s), cudaErrorInvalidValue);
    cudaStreamDestroy(s);
}

TEST_F(Runtime, ForkedChildGetsAnInitializationErrorNotAHang) {
    // Ensures the runtime is already running before the process forks.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the runtime's threads are running
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        void* p = nullptr;
        cudaStream_t s = nullptr;
        const bool ok = cudaDeviceSynchronize() == cudaErrorInitializationError &&
                        cudaStreamSynchronize(nullptr) == cudaErrorInitializationError &&
                        cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) == cudaErrorInitializationError &&
                        cudaMalloc(&p, 16) == cudaErrorInitializationError &&
                        cudaStreamQuery(nullptr) == cudaErrorInitializationError;
        // _exit skips atexit handlers and stdio flushing, so the child does not run the parent's
        // test teardown.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child exits 0 only if every call returned an initialization error rather than blocking.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the parent is unaffected
}

TEST_F(Runtime, DestroyedStreamKeepsRunningAndDeviceWideWaitsCoverIt) {
    struct wait_case {
        const char* name;
        cudaError_t (*wait)();
    };
    const wait_case cases[] = {
        {"device synchronize", [] { return cudaDeviceSynchronize(); }},
        {"legacy stream synchronize", [] { return cudaStreamSynchronize(nullptr); }},
        {"synchronous copy", [] {
             // static so the lambda stays captureless and the pointers outlive the call.
             static int from = 0, to = 0;
             return cudaMemcpy(&to, &from, sizeof(int), cudaMemcpyDeviceToDevice);
         }},
        {"synchronous fill", [] {
             static int target = 0;
             return cudaMemset(&target, 0, sizeof(int));
         }},
        {"free", [] {
             void* p = nullptr;
             cudaMalloc(&p, 16);
             return cudaFree(p);
         }},
        {"free pinned", [] {
             void* p = nullptr;
             cudaHostAlloc(&p, 16, cudaHostAllocDefault);
             return cudaFreeHost(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A blocking stream, whose work the legacy stream and device-wide calls must wait for.
        cudaStream_t s = make_stream(cudaStreamDefault);
        int gate = 0, x = 0;
        launch(gate_kernel, dim3(1), dim3(1), 0, s, &gate, &x, 1);
        // Destroying the stream returns while its gated kernel is still queued; that kernel still
        // runs.
        ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
        // The gate opens only after a delay, so each wait below must really block until the
        // destroyed stream's kernel finishes.
        std::thread opener([&] {
            let_streams_run();
            open_gate(&gate);
        });
        EXPECT_EQ(c.wait(), cudaSuccess);
        EXPECT_EQ(__atomic_load_n(&x, __ATOMIC_ACQUIRE), 1);  // the wait covered the destroyed stream's work
        opener.join();
        // Drains everything before gate and x go out of scope at the end of the iteration.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

TEST_F(Runtime, QueuedGraphLaunchOwnsTheGraphsMemory) {
    const size_t before = simt::live_allocations();
    cudaStream_t s = make_stream(cudaStreamNonBlocking);
    int result = 0;
    // The graph allocated its scratch block during capture, so that block counts as one live
    // allocation until it is released.
    const captured_graph g = capture_scratch_increment(s, &result);

    int gate = 0, x = 0;
    launch(gate_kernel, dim3(1), dim3(1), 0, s, &gate, &x, 1);
    ASSERT_EQ(cudaGraphLaunch(g.exec, s), cudaSuccess);
    // The executable and graph are destroyed while their launch is still queued behind the closed
    // gate.
    EXPECT_EQ(cudaGraphExecDestroy(g.exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g.graph), cudaSuccess);
    EXPECT_EQ(simt::live_allocations(), before + 1);  // still used by the queued launch
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(simt::live_allocations(), before);  // released with the launch's last operation
    cudaStreamDestroy(s);
}

TEST_F(Runtime, LaunchesOfOneExecutableRunInLaunchOrderAcrossStreams) {
    cudaStream_t a = make_stream(cudaStreamNonBlocking), b = make_stream(cudaStreamNonBlocking);
    int counter = 0, seen = -1;
    ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    launch(increment_kernel, dim3(1), dim3(1), 0, a, &counter);
    launch(copy_kernel, dim3(1), dim3(1), 0, a, &counter, &seen);
    const captured_graph g = end_capture_and_instantiate(a);

    int gate = 0, x = 0;
    launch(gate_kernel, dim3(1), dim3(1), 0, a, &gate, &x, 1);
    ASSERT_EQ(cudaGraphLaunch(g.exec, a), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(g.exec, b), cudaSuccess);  // waits for the launch queued on a
    let_streams_run();
    EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
    // Both launches are still queued behind the gate on a, so the counter has not moved.
    EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_ACQUIRE), 0);
    open_gate(&gate);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(counter, 2);
    // a's launch leaves counter 1 and seen 1; b's follows with counter 2 and seen 2.
    EXPECT_EQ(seen, 2);  // b's launch ran last
    cudaGraphExecDestroy(g.exec);
    cudaGraphDestroy(g.graph);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}
