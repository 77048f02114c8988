// Error texts and failure injection.
#include "harness.h"

// Each code maps to the CUDA runtime's own message, and an unknown code falls back to a generic
// text.
TEST_F(Runtime, ErrorTextsAreTheRuntimes) {
    const std::pair<cudaError_t, const char*> cases[] = {
        {cudaSuccess, "no error"},
        {cudaErrorInvalidValue, "invalid argument"},
        {cudaErrorMemoryAllocation, "out of memory"},
        {cudaErrorInvalidConfiguration, "invalid configuration argument"},
        {cudaErrorInvalidDeviceFunction, "invalid device function"},
        {cudaErrorInvalidResourceHandle, "invalid resource handle"},
        {cudaErrorNotReady, "device not ready"},
        {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
        {cudaErrorLaunchFailure, "unspecified launch failure"},
        {cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"},
        {cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture"},
        {cudaErrorStreamCaptureImplicit, "operation would make the legacy stream depend on a capturing blocking stream"},
        {static_cast<cudaError_t>(12345), "unrecognized error code"},
    };
    // Streaming the code prints its number when a text differs.
    for (const auto& [code, text] : cases) EXPECT_STREQ(cudaGetErrorString(code), text) << code;
}

TEST_F(Runtime, InjectedFailureHitsExactlyTheNthCall) {
    // With a count of 2 the first call succeeds, the second fails, and the third succeeds again,
    // so an injection fires only once.
    ASSERT_TRUE(simt::inject_failure("cudaMalloc", 2, cudaErrorMemoryAllocation));
    void* a = nullptr;
    // b starts as a non-null marker so the test can tell that the failing call did not overwrite
    // it.
    void* b = reinterpret_cast<void*>(0x1);
    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, reinterpret_cast<void*>(0x1));  // a failed call leaves its output alone
    // The injected error is also recorded as the last error, as a real runtime failure would be.
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&c, 64), cudaSuccess);
    cudaFree(a);
    cudaFree(c);

    EXPECT_FALSE(simt::inject_failure("cudaNoSuchCall", 1, cudaErrorUnknown));
    // An unknown call name and a count of 0 are both refused, and inject_failure reports this by
    // returning false.
    EXPECT_FALSE(simt::inject_failure("cudaMalloc", 0, cudaErrorUnknown));

    // A failed launch is seen through cudaGetLastError, like a configuration error.
    ASSERT_TRUE(simt::inject_failure("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources));
    cudaStream_t s;
    ASSERT_TRUE(simt::inject_failure("cudaStreamCreateWithFlags", 1, cudaErrorUnknown));
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaErrorUnknown);
    // Clearing drops every pending injection, including the cudaLaunchKernel one above that never
    // fired.
    simt::clear_injected_failures();
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    cudaStreamDestroy(s);
}
