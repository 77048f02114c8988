// Host body of accumulate_moments_kernel (CPU build only): the kernel's two
// updates per element as one loop, four elements per vector step where the
// processor has the vector instructions (the same operations per lane). This
// file is built with the kernel's floating-point options (no contraction).
#include <immintrin.h>
#include <math.h>

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "module/host_threads.h"
#include "recovery/moments_kernels.h"
#include "simt/host_body.h"

namespace {

void moments_scalar(const float* magn, double* sum_e, double* sumsq_e, int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
        const double m = static_cast<double>(magn[i]);
        sum_e[i] = sum_e[i] + m;
        sumsq_e[i] = fma(m, m, sumsq_e[i]);
    }
}

__attribute__((target("avx2,fma"))) void moments_simd(const float* magn, double* sum_e, double* sumsq_e,
                                                        int64_t first, int64_t last) {
    int64_t i = first;
    for (; i + 4 <= last; i += 4) {
        const __m256d m = _mm256_cvtps_pd(_mm_loadu_ps(magn + i));
        _mm256_storeu_pd(sum_e + i, _mm256_add_pd(_mm256_loadu_pd(sum_e + i), m));
        _mm256_storeu_pd(sumsq_e + i, _mm256_fmadd_pd(m, m, _mm256_loadu_pd(sumsq_e + i)));
    }
    moments_scalar(magn, sum_e, sumsq_e, i, last);
}

void accumulate_moments_host(const simt::block_range& r, const float* magn, double* sum_e, double* sumsq_e, int n) {
    const auto span = stimfield::item_span(r, n, "accumulate_moments host body");
    if (simt::host_simd())
        moments_simd(magn, sum_e, sumsq_e, span.first, span.last);
    else
        moments_scalar(magn, sum_e, sumsq_e, span.first, span.last);
}

}  // namespace

SIMT_REGISTER_HOST_BODY(accumulate_moments_kernel, accumulate_moments_host);
