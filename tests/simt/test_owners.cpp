// The module's resource owners on the host runtime: each releases its
// resource exactly once, moves hand it over, and a failed acquisition or copy
// leaves nothing allocated.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "module/conventions.h"

using stimfield::device_buffer;

TEST_F(Runtime, DeviceBufferOfHalvesMovesAndReleasesOnce) {
    const size_t before = simt::live_allocations();
    {
        // Each owner takes a module name and a label, which show up in the message when an
        // acquisition fails, as the failure test below checks.
        device_buffer<uint16_t> a(10, "t", "a");
        EXPECT_NE(a.get(), nullptr);
        EXPECT_EQ(a.size(), 10u);
        // After the move only b holds the block, so the live count rises by one, not two, and a's
        // destructor frees nothing.
        device_buffer<uint16_t> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(simt::live_allocations(), before + 1);

        device_buffer<uint16_t> c(3, "t", "c");
        // The count stays at before + 1: c gives up its three-element block and takes the
        // ten-element one that came from a.
        c = std::move(b);  // releases c's own buffer
        EXPECT_EQ(c.size(), 10u);
        EXPECT_EQ(simt::live_allocations(), before + 1);
        c.reset();
        // A second reset must do nothing; the count still reading before shows the block was
        // released only once.
        c.reset();
        EXPECT_EQ(c.get(), nullptr);
        EXPECT_EQ(simt::live_allocations(), before);
    }
    EXPECT_EQ(simt::live_allocations(), before);
}

TEST_F(Runtime, OwnerAcquisitionFailuresLeaveNothing) {
    const size_t before = simt::live_allocations();
    // The next cudaMalloc fails, so the constructor must throw. The message reads module name,
    // "CUDA error", the label in parentheses, then the runtime's error string.
    ASSERT_TRUE(simt::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation));
    try {
        device_buffer<double> a(4, "vcycle", "level x");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "vcycle CUDA error (level x): out of memory");
    }

    double* src = device_alloc<double>(4);
    // The copy fails after copy_of has got its destination, so whatever copy_of allocated must be
    // gone when it throws; the final count checks this.
    ASSERT_TRUE(simt::inject_failure("cudaMemcpy", 1, cudaErrorInvalidValue));
    try {
        auto b = stimfield::copy_of<double>(src, 4, "vcycle", "level dinv");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "vcycle CUDA error (level dinv): invalid argument");
    }
    cudaFree(src);
    EXPECT_EQ(simt::live_allocations(), before);
}

TEST_F(Runtime, CopyOfCopiesAndOtherOwnersRelease) {
    const size_t before = simt::live_allocations();
    int* src = device_alloc<int>(3);
    for (int i = 0; i < 3; ++i) src[i] = 7 * i;  // device memory is host memory here
    {
        const auto b = stimfield::copy_of<int>(src, 3, "t", "copy");
        ASSERT_EQ(b.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(b.get()[i], 7 * i);
        stimfield::pinned_buffer p(2, "t", "pinned");
        stimfield::stream_owner s(cudaStreamNonBlocking, "t", "stream");
        stimfield::event_owner e(cudaEventDisableTiming, "t", "event");
        stimfield::stream_owner s2(std::move(s));
        EXPECT_EQ(s.get(), nullptr);
        EXPECT_NE(s2.get(), nullptr);
        // src, b's copy and p are the three live blocks; the stream and event owners add nothing
        // to this count.
        EXPECT_EQ(simt::live_allocations(), before + 3);
    }
    cudaFree(src);
    EXPECT_EQ(simt::live_allocations(), before);
}
