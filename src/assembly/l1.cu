// l1-Jacobi smoother scaling: one thread per row, float32.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "assembly/l1.h"
#include "module/launch_default.h"

__global__ void __launch_bounds__(256)
l1_dinv_kernel(const int* __restrict__ indptr, const int* __restrict__ indices, const float* __restrict__ data,
               float* __restrict__ dinv, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const int rs = __ldg(&indptr[i]), re = __ldg(&indptr[i + 1]);
    float sum = 0.0f, diag = 0.0f;
    for (int p = rs; p < re; ++p) {
        const float v = __ldg(&data[p]);
        sum = sum + fabsf(v);
        if (__ldg(&indices[p]) == i) diag = v;  // the last diagonal entry wins
    }
    // A missing or zero diagonal counts as positive; a negative one flips the
    // sign so that the scaled diagonal stays positive.
    const bool negative = re > rs && diag < 0.0f;
    const float denom = negative ? -sum : sum;
    dinv[i] = sum == 0.0f ? 1.0f : 1.0f / denom;
}
REGISTER_KERNEL(l1_dinv_kernel, 256, plain);

namespace stimfield {

void l1_dinv(array_ref<const int, 1> indptr, array_ref<const int, 1> indices, array_ref<const float, 1> data,
             array_ref<float, 1> dinv, cudaStream_t stream) {
    const int64_t n = indptr.shape[0];
    if (n != dinv.shape[0] + 1) throw std::invalid_argument("dinv must have one entry per row");
    if (data.shape[0] != indices.shape[0])
        throw std::invalid_argument("indices and data must have one entry per nonzero");
    launch_default(l1_dinv_kernel, n - 1, stream, indptr.data, indices.data, data.data, dinv.data,
                   static_cast<int>(n - 1));
}

}  // namespace stimfield
