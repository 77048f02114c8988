// Small helpers shared by the runtime-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/launch.h"
#include "simt/testing.h"

// Every test starts and ends with a healthy device and no pending error.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        simt::clear_injected_failures();
        simt::clear_fault();
        cudaGetLastError();
    }
};

template <class T>
T* device_alloc(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    return static_cast<T*>(p);
}
