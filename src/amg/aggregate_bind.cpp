/*
 * Exposes aggregate to Python as select_size4: the lambda checks the device arrays' lengths
 * against each other, then passes raw pointers, int sizes and the converted stream to aggregate.
 */
#include <stdexcept>

#include "amg/aggregate.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_select_size4(nb::module_& m) {
    m.def(
        "select_size4",
        [](dev_array<const int, 1> row_ptr, dev_array<const int, 1> col_idx, dev_array<const float, 1> values,
           dev_array<int, 1> aggregates, int64_t stream) {
            // An empty row_ptr gives n = -1, which no aggregates length can equal, so the check
            // below rejects it before aggregate is reached.
            const int n = static_cast<int>(row_ptr.shape(0)) - 1;
            if (static_cast<int>(aggregates.shape(0)) != n)
                throw std::invalid_argument("aggregates must have one entry per row");
            if (col_idx.shape(0) != values.shape(0))
                throw std::invalid_argument("col_idx and values must have one entry per nonzero");
            // The nonzero count is taken from values; aggregate synchronises the stream before the
            // count it returns reaches Python.
            return aggregate(n, static_cast<int>(values.shape(0)), row_ptr.data(), col_idx.data(), values.data(),
                             aggregates.data(), as_stream(stream));
        },
        array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"), array_arg("aggregates"),
        nb::arg("stream") = 0,
        "Unsmoothed pairwise aggregation (AMGx SIZE_4). Fills `aggregates` with a surjective row -> aggregate "
        "map and returns the aggregate count. Synchronises the stream.");
}

}  // namespace stimfield
