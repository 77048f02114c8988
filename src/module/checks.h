// Shape checks of the host launchers. They run before any device work; a
// failed one throws std::invalid_argument (Python ValueError) with a fixed
// message: the function's name, a colon and the condition that must hold.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "module/conventions.h"

namespace stimfield {

inline void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// True when a holds at least `rows` rows of the given inner extents: an
// output may be longer than what a call writes (a caller's reused buffer),
// never shorter.
template <class T, int N, class... E>
bool holds_rows(const array_ref<T, N>& a, int64_t rows, E... inner) {
    static_assert(sizeof...(E) == N - 1, "one extent per inner dimension");
    const int64_t want[] = {rows, static_cast<int64_t>(inner)...};
    if (a.shape[0] < rows) return false;
    for (int i = 1; i < N; ++i)
        if (a.shape[i] != want[i]) return false;
    return true;
}

// The same for every array of a per-placement list.
template <class T, int N, class... E>
bool holds_rows(const std::vector<array_ref<T, N>>& list, int64_t rows, E... inner) {
    for (const auto& a : list)
        if (!holds_rows(a, rows, inner...)) return false;
    return true;
}

}  // namespace stimfield
