// Caller objects that must outlive the stream work enqueued with them. The
// binding layer retains each array argument of a call; the operations the
// calling thread enqueues next hold them, and once those have run the objects
// are released by release_finished_retained() on a caller's thread, never on
// a stream worker (releasing a Python reference needs the interpreter).
#pragma once

#include <memory>

#include "simt/cuda_runtime.h"

namespace simt {

// Adds `object` to the calling thread's current group. A group is held by
// every operation the thread enqueues from then on, until the thread retains
// an object again after enqueuing: that object starts a new group. So every
// argument of an entry point must be retained before it enqueues work.
SIMT_API void retain_for_next_work(std::shared_ptr<const void> object);

// Releases, on the calling thread, the groups whose operations have all run.
SIMT_API void release_finished_retained();

}  // namespace simt
