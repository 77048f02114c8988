/*
 * Registers accumulate_moments with a nanobind module. The bound lambda turns its three device
 * arrays into views and its integer stream handle into a stream, then forwards them.
 */
#include "module/arrays.h"
#include "module/bindings.h"
#include "recovery/moments.h"

namespace stimfield {

void bind_accumulate_moments(nb::module_& m) {
    m.def(
        "accumulate_moments",
        [](dev_array<const float, 1> magn, dev_array<double, 1> sum_e, dev_array<double, 1> sumsq_e,
           int64_t stream) { accumulate_moments(view(magn), view(sum_e), view(sumsq_e), as_stream(stream)); },
        array_arg("magn"), array_arg("sum_e"), array_arg("sumsq_e"), nb::arg("stream"),
        "Fused streaming |E| moments: sum_e += magn; sumsq_e += magn^2 (in place).");
}

}  // namespace stimfield
