/*
 * Exposes the dipole dA/dt sum to Python, passing caller-allocated device arrays and scalars
 * straight to dadt_nbody on the given stream.
 */
#include "coil/dadt.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_dadt_nbody(nb::module_& m) {
    m.def(
        "dadt_nbody",
        [](dev_array<const float, 2> s, dev_array<const float, 2> mp, dev_array<const float, 1> sn,
           dev_array<const float, 2> r, dev_array<float, 2> out, float didt, float mu0_4pi, int64_t stream) {
            // Shapes are checked before the sum is enqueued; out holds results only after the
            // stream has run.
            dadt_nbody(view(s), view(mp), view(sn), view(r), view(out), didt, mu0_4pi, as_stream(stream));
        },
        array_arg("s"), array_arg("mp"), array_arg("sn"), array_arg("r"), array_arg("out"), nb::arg("didt"),
        nb::arg("mu0_4pi"), nb::arg("stream"),
        "Fused dA/dt at nodes from placed magnetic dipoles; writes into caller-allocated out.");
}

}  // namespace stimfield
