// Per-placement list arguments of the bindings: a Python sequence (list or
// tuple) of device arrays, each converted like a single array argument (no
// implicit copy), handed to the launchers as raw array forms.
#pragma once

#include <vector>

#include <nanobind/stl/vector.h>

#include "module/arrays.h"

namespace stimfield {

template <class T, int N>
using dev_list = std::vector<dev_array<T, N>>;

template <class A>
auto refs(const std::vector<A>& list) {
    std::vector<decltype(view(list.front()))> out;
    out.reserve(list.size());
    for (const auto& a : list) out.push_back(view(a));
    return out;
}

}  // namespace stimfield
