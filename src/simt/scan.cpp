#include "simt/scan.h"

#include "simt/internal.h"

namespace simt {

namespace {
constexpr size_t kScratchBytes = 256;
}

cudaError_t exclusive_sum(void* temp, size_t& temp_bytes, const int* in, int* out, int n, cudaStream_t stream) {
    if (cudaError_t e = entry_status("")) return fail(e);
    if (temp == nullptr) {
        temp_bytes = kScratchBytes;
        return cudaSuccess;
    }
    if (temp_bytes < kScratchBytes) return fail(cudaErrorInvalidValue);
    if (n <= 0) return cudaSuccess;
    operation op;
    op.work = [in, out, n] {
        // Integer sums are exact, so a sequential pass gives the device's result;
        // in and out may be the same array.
        // Unsigned arithmetic wraps on overflow as the device's adds do.
        unsigned running = 0;
        for (int i = 0; i < n; ++i) {
            const unsigned v = static_cast<unsigned>(in[i]);
            out[i] = static_cast<int>(running);
            running += v;
        }
    };
    return enqueue(stream, std::move(op));
}

}  // namespace simt
