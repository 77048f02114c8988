// Array and stream arguments as the bindings declare them.
//
// An array parameter is a C-contiguous array of one dtype and number of
// dimensions on the backend's device: CUDA memory in the CUDA build, host
// memory in the CPU build. Array arguments are bound with noconvert(), so a
// mismatch is a TypeError and never an implicit copy.
#pragma once

#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include "module/conventions.h"

#if defined(STIMFIELD_CPU_BACKEND)
#  include <memory>

#  include "simt/retain.h"
#endif

namespace stimfield {

namespace nb = nanobind;

#if defined(STIMFIELD_CUDA_BACKEND)
using array_device = nb::device::cuda;
#else
using array_device = nb::device::cpu;
#endif

// Input arrays take const T (read-only arrays are accepted), outputs T. The
// data must also be aligned to the element size: kernels load elements (and
// rows of them) directly, and an unaligned load is undefined behaviour on the
// host and a fault on a GPU. Such an array (a NumPy view at an odd byte
// offset, say) fails conversion like one of the wrong dtype.
template <class T, int N>
class dev_array : public nb::ndarray<T, nb::ndim<N>, nb::c_contig, array_device> {
public:
    using base = nb::ndarray<T, nb::ndim<N>, nb::c_contig, array_device>;
    dev_array() = default;
    explicit dev_array(const base& a) : base(a) {}

    bool aligned() const {
        return this->size() == 0 || reinterpret_cast<uintptr_t>(this->data()) % alignof(T) == 0;
    }
};

// The CPU build keeps every array argument alive until the work enqueued with
// it has run: NumPy frees a temporary as soon as the call returns, whereas a
// GPU caller's stream-ordered pool keeps it. The references are dropped on a
// Python thread (at a later call or a synchronisation), never on a stream
// worker. Every array of a call is converted here before the call enqueues.
template <class A>
void keep_until_work_has_run(const A& a) {
#if defined(STIMFIELD_CPU_BACKEND)
    simt::release_finished_retained();
    simt::retain_for_next_work(std::make_shared<const A>(a));
#else
    (void)a;
#endif
}

// The raw form of an argument; data() already includes the DLPack byte offset.
template <class T, nb::ssize_t... Is, class... Rest>
array_ref<T, sizeof...(Is)> view(const nb::ndarray<T, nb::shape<Is...>, Rest...>& a) {
    keep_until_work_has_run(a);
    array_ref<T, sizeof...(Is)> r{a.data(), {}};
    for (size_t i = 0; i < sizeof...(Is); ++i) r.shape[i] = static_cast<int64_t>(a.shape(i));
    return r;
}

// A parameter that accepts None in place of the array. Its raw form is
// std::nullopt for None only: an array that is given stays given even when it
// has no elements (some producers export those with a null data pointer).
template <class T, int N>
using opt_array = std::optional<dev_array<T, N>>;

template <class A>
auto view(const std::optional<A>& a) -> std::optional<decltype(view(*a))> {
    if (a) return view(*a);
    return std::nullopt;
}

// An array parameter: its name, with implicit conversion disabled.
inline auto array_arg(const char* name) { return nb::arg(name).noconvert(); }

// An array parameter marked "None ok" (still without a default).
inline auto optional_array_arg(const char* name) { return nb::arg(name).noconvert().none(); }

}  // namespace stimfield

namespace nanobind::detail {

// The ndarray conversion, then the alignment check; the signature text is the
// ndarray's.
template <class T, int N>
struct type_caster<stimfield::dev_array<T, N>> {
    using array_type = stimfield::dev_array<T, N>;
    using array_caster = type_caster<typename array_type::base>;
    NB_TYPE_CASTER(array_type, array_caster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        array_caster inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value = Value(inner.value);
        return value.aligned();
    }
};

}  // namespace nanobind::detail
