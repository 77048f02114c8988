// Streaming moments: one thread per element updates its two accumulators.
#include "device/device.h"
#include "device/launch.h"
#include "module/checks.h"
#include "module/launch_default.h"
#include "recovery/moments.h"
#include "recovery/moments_kernels.h"

__global__ void __launch_bounds__(256)
accumulate_moments_kernel(const float* __restrict__ magn, double* __restrict__ sum_e,
                          double* __restrict__ sumsq_e, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const double m = static_cast<double>(__ldg(&magn[i]));
    sum_e[i] = sum_e[i] + m;
    sumsq_e[i] = fma(m, m, sumsq_e[i]);
}
REGISTER_KERNEL(accumulate_moments_kernel, 256, plain);

namespace stimfield {

void accumulate_moments(array_ref<const float, 1> magn, array_ref<double, 1> sum_e, array_ref<double, 1> sumsq_e,
                        cudaStream_t stream) {
    const int64_t n = magn.shape[0];
    require(sum_e.shape[0] >= n && sumsq_e.shape[0] >= n,
            "accumulate_moments: sum_e and sumsq_e must hold at least one entry per element");
    launch_default(accumulate_moments_kernel, n, stream, magn.data, sum_e.data, sumsq_e.data, static_cast<int>(n));
}

}  // namespace stimfield
