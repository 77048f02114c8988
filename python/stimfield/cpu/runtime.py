"""Streams, synchronisation and failure injection of the CPU backend's runtime layer."""

from contextlib import contextmanager

from ._runtime import *  # noqa: F401,F403
from ._runtime import (host_bodies_enabled, host_simd, set_host_bodies, set_host_simd, set_streaming_bytes,
                       streaming_bytes)


@contextmanager
def host_bodies(enabled):
    """Launches made inside the block use host bodies (True) or the kernels themselves on fibers (False).

    The previous setting comes back on exit. The path is fixed when a launch is made, so work
    launched inside the block runs on it even if it completes later.
    """
    previous = host_bodies_enabled()
    set_host_bodies(enabled)
    try:
        yield
    finally:
        set_host_bodies(previous)


@contextmanager
def simd(enabled):
    """Host bodies run inside the block take their vector paths (True, where the processor has them) or
    their scalar loops (False); the previous setting comes back on exit."""
    previous = host_simd()
    set_host_simd(enabled)
    try:
        yield
    finally:
        set_host_simd(previous)


@contextmanager
def streaming_from(size):
    """Host bodies run inside the block stream outputs of at least ``size`` bytes past the caches (0: every
    output their vector paths can stream); the previous size comes back on exit."""
    previous = streaming_bytes()
    set_streaming_bytes(size)
    try:
        yield
    finally:
        set_streaming_bytes(previous)
