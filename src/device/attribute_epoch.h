// Key for host-side caches of device attributes. A GPU's attributes never
// change, so the key is constant there; the CPU runtime lets tests change
// the multiprocessor count it reports and bumps the key when they do.
#pragma once

#include <cstdint>

#include "device/runtime_api.h"

#if defined(STIMFIELD_CPU_BACKEND)
#  include "simt/testing.h"
#endif

namespace stimfield {

inline uint64_t device_attribute_epoch() {
#if defined(STIMFIELD_CPU_BACKEND)
    return simt::device_attribute_epoch();
#else
    return 0;
#endif
}

}  // namespace stimfield
