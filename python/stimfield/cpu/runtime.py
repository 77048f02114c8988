"""Streams, synchronisation and failure injection of the CPU backend's runtime layer."""

from ._runtime import *  # noqa: F401,F403
