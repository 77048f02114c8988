// The module's call conventions on the host runtime: resource owners release
// their resource exactly once, moves hand it over, a failed acquisition or
// copy leaves nothing allocated; the block helpers fill and dispatch by width.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "module/conventions.h"

using stimfield::device_buffer;

// The move-constructed b takes over a's buffer, and the move-assigned c drops the buffer it
// allocated itself. A second reset does nothing, and the owners leaving the scope free nothing
// more.
TEST_F(Runtime, DeviceBufferOfHalvesMovesAndReleasesOnce) {
    // Counts are taken relative to this snapshot, so allocations still held elsewhere in the
    // process do not affect the checks.
    const size_t before = simt::live_allocations();
    {
        device_buffer<uint16_t> a(10, "t", "a");
        EXPECT_NE(a.get(), nullptr);
        EXPECT_EQ(a.size(), 10u);
        // Ownership changes hands without a new allocation, so the count stays at before + 1 while
        // a becomes empty.
        device_buffer<uint16_t> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(simt::live_allocations(), before + 1);

        // c's own allocation raises the count to before + 2 until the move-assignment below gives
        // it back.
        device_buffer<uint16_t> c(3, "t", "c");
        c = std::move(b);  // releases c's own buffer
        EXPECT_EQ(c.size(), 10u);
        EXPECT_EQ(simt::live_allocations(), before + 1);
        c.reset();
        // The second reset finds nothing to free; the count drops by exactly one across both
        // calls.
        c.reset();
        EXPECT_EQ(c.get(), nullptr);
        EXPECT_EQ(simt::live_allocations(), before);
    }
    // a, b and c are all empty here, so their destructors must not free anything a second time.
    EXPECT_EQ(simt::live_allocations(), before);
}

TEST_F(Runtime, OwnerAcquisitionFailuresLeaveNothing) {
    const size_t before = simt::live_allocations();
    // A count of 1 makes the very next cudaMalloc fail, which is the one inside a's constructor.
    ASSERT_TRUE(simt::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation));
    try {
        device_buffer<double> a(4, "vcycle", "level x");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message is built as "<first tag> CUDA error (<second tag>): <runtime error text>".
        EXPECT_EQ(std::string(e.what()), "vcycle CUDA error (level x): out of memory");
    }

    // The injected cudaMalloc failure was used up by a, so this allocation succeeds.
    double* src = device_alloc<double>(4);
    ASSERT_TRUE(simt::inject_failure("cudaMemcpy", 1, cudaErrorInvalidValue));
    try {
        // copy_of allocates before it copies; the final count check shows that its allocation is
        // freed when the copy fails.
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
    // Because device pointers are plain host memory, the test can fill the source directly before
    // copying.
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
        // Five resources are alive here (src, b, p, s2, e), yet the count rises by only three, so
        // not every kind of owner adds to live_allocations.
        EXPECT_EQ(simt::live_allocations(), before + 3);
    }
    cudaFree(src);
    // The count returns to the snapshot only if b, p and the other owners released what they held
    // when the scope ended.
    EXPECT_EQ(simt::live_allocations(), before);
}

TEST(BlockHelpers, Ptr8FromListAndWidthDispatch) {
    float a[1], b[1], c[1];
    const std::vector<stimfield::array_ref<float, 1>> list = {{a, {1}}, {b, {1}}, {c, {1}}};
    const auto p = stimfield::make_ptr8(list);
    EXPECT_EQ(p.p[0], a);
    EXPECT_EQ(p.p[1], b);
    EXPECT_EQ(p.p[2], c);
    // make_ptr8 sets every slot past the end of the list to null.
    for (int j = 3; j < 8; ++j) EXPECT_EQ(p.p[j], nullptr) << j;

    // k covers zero, every width from 1 to 8, and 9, which is one past the largest.
    for (size_t k = 0; k <= 9; ++k) {
        int seen = 0;
        // The width arrives as a type carrying a compile-time value, so the callback is
        // instantiated once for each accepted width.
        const auto record = [&](auto width) { seen = decltype(width)::value; };
        // with_block_width accepts only 1, 2, 4 and 8; with_width accepts every value from 1 to 8;
        // both throw invalid_argument for 0 and 9.
        const bool block = k == 1 || k == 2 || k == 4 || k == 8;
        if (block) {
            stimfield::with_block_width(k, "bad", record);
            EXPECT_EQ(seen, static_cast<int>(k));
        } else {
            EXPECT_THROW(stimfield::with_block_width(k, "bad", record), std::invalid_argument) << k;
        }
        // seen is cleared so that the with_width check cannot pass on the value left by
        // with_block_width.
        seen = 0;
        if (k >= 1 && k <= 8) {
            stimfield::with_width(k, "bad", record);
            EXPECT_EQ(seen, static_cast<int>(k));
        } else {
            EXPECT_THROW(stimfield::with_width(k, "bad", record), std::invalid_argument) << k;
        }
    }
}
