// Device queries: one device with a GPU's limits, and a multiprocessor count
// that is the same on every machine unless a test sets another.
#include <algorithm>

#include "simt/internal.h"
#include "simt/testing.h"

namespace simt {

namespace {

// Starts at the constant kDeviceMultiprocessors rather than a count queried from the host, so
// attribute results match across machines. It is atomic because tests may set it while other
// threads read it.
std::atomic<int> g_multiprocessors{kDeviceMultiprocessors};
// Incremented on every set_multiprocessor_count, so a reader that cached values under an older
// epoch can tell that the count may have changed.
std::atomic<uint64_t> g_attribute_epoch{0};

}  // namespace

int multiprocessor_count() { return g_multiprocessors.load(); }

void set_multiprocessor_count(int count) {
    // Clamped to at least 1; for example, 0 or -3 stores 1. The epoch advances even when the
    // stored value is unchanged.
    g_multiprocessors.store(std::max(1, count));
    g_attribute_epoch.fetch_add(1);
}

uint64_t device_attribute_epoch() { return g_attribute_epoch.load(); }

}  // namespace simt

using namespace simt;

cudaError_t cudaGetDevice(int* device) {
    // The null check comes before entry_status here, so a null pointer fails without using up an
    // injected failure. cudaGetDeviceCount checks in the opposite order.
    if (!device) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaGetDevice")) return fail(e);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = entry_status("")) return fail(e);
    if (!count) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (!value) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = entry_status("cudaDeviceGetAttribute")) return fail(e);
    // Only device 0 exists.
    if (device != 0) return fail(cudaErrorInvalidDevice);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(kMaxSharedBytes); return cudaSuccess;
        case cudaDevAttrWarpSize: *value = kWarp; return cudaSuccess;
        case cudaDevAttrMultiProcessorCount: *value = multiprocessor_count(); return cudaSuccess;
    }
    // Reached by any attribute value outside the four cases above.
    return fail(cudaErrorInvalidValue);
}
