/*
 * Exposes batched coil placement to Python: each centre is projected onto its closest scalp
 * triangle and a 4x4 frame is written to out, with the closest-triangle search and the frame
 * construction queued on one stream.
 */
#include "coil/place.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_place_transforms(nb::module_& m) {
    m.def(
        "place_transforms",
        [](dev_array<const double, 2> centers, opt_array<const double, 2> handles, dev_array<const double, 1> dists,
           dev_array<const double, 2> a, dev_array<const double, 2> b, dev_array<const double, 2> c,
           dev_array<const double, 2> tnorm, dev_array<double, 2> out, opt_array<int, 1> degenerate,
           int64_t stream) {
            // Absent handles and degenerate arrive as empty optionals; without handles only the
            // projection and normal are produced, and degenerate is then passed as None too.
            place_transforms(view(centers), view(handles), view(dists), view(a), view(b), view(c), view(tnorm),
                             view(out), view(degenerate), as_stream(stream));
        },
        array_arg("centers"), optional_array_arg("handles"), array_arg("dists"), array_arg("a"), array_arg("b"),
        array_arg("c"), array_arg("tnorm"), array_arg("out"), optional_array_arg("degenerate"), nb::arg("stream"),
        "Batched closest-point scalp projection + coil frame; writes (P,16) row-major 4x4 out and a (P,) flag "
        "marking placements whose handle left the in-plane axis undefined. Pass handles=None for the "
        "projection and normal alone, with degenerate=None.");
}

}  // namespace stimfield
