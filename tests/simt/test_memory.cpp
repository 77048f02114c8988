// Device memory on the host runtime: small blocks come from the C heap, large
// ones are pages of their own that go back to the system when freed. Either
// way a block is aligned as cudaMalloc's, writable to its last byte, tracked,
// and released exactly once.
#include <cstdint>
#include <cstring>

#include "harness.h"

TEST_F(Runtime, SmallAndLargeBlocksAreAlignedWritableAndReleasedOnce) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const size_t before = simt::live_allocations();
    for (size_t size : {size_t{1}, size_t{4096}, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{5} << 20) + 3}) {
        void* device = nullptr;
        void* ordered = nullptr;
        void* pinned = nullptr;
        ASSERT_EQ(cudaMalloc(&device, size), cudaSuccess);
        ASSERT_EQ(cudaMallocAsync(&ordered, size, stream), cudaSuccess);
        ASSERT_EQ(cudaMallocHost(&pinned, size), cudaSuccess);
        EXPECT_EQ(simt::live_allocations(), before + 3);
        for (void* p : {device, ordered, pinned}) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << size;
            std::memset(p, 0x5a, size);
            EXPECT_EQ(static_cast<unsigned char*>(p)[size - 1], 0x5a);
        }
        EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue);  // a device block is no pinned one
        EXPECT_EQ(cudaFree(device), cudaSuccess);
        EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue);  // released once
        EXPECT_EQ(cudaFreeAsync(ordered, stream), cudaSuccess);
        EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(simt::live_allocations(), before);
    }
    cudaGetLastError();
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}
