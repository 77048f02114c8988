"""stimfield: the electric field a magnetic stimulation coil induces in a tetrahedral head model.

Backends: ``stimfield.cpu`` (host arrays, runs anywhere) and ``stimfield.cuda``
(CUDA device arrays, needs an NVIDIA GPU to run work). Neither is imported here.
"""

__version__ = "0.1.0"
