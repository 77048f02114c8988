"""``cupy.cuda.runtime`` for the shim: streams of the CPU build's runtime, under CuPy's names."""

import types

from stimfield.cpu import runtime as _rt


def _stream_create_with_flags(flags):
    return _rt.stream_create(bool(flags & 1))


runtime = types.SimpleNamespace(
    streamCreateWithFlags=_stream_create_with_flags,
    streamDestroy=_rt.stream_destroy,
    streamSynchronize=_rt.stream_synchronize,
    deviceSynchronize=_rt.device_synchronize,
    getDeviceCount=lambda: 1,
)
