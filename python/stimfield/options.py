"""The options of a run, with their defaults: one place for the model, the run driver, Dask and the CLI.

Nothing here imports NumPy or a native build, so the command line reads the
defaults without loading the package's numerical parts.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class RunOptions:
    """What a run reports besides the fields; the same for every chunk of the run.

    ``didt``: rate of change of the coil current, A/s. ``target``: a point
    (metres) whose field is reported per placement, or None. ``percentile``:
    the percentile of |E| per tissue reported beside the largest.
    ``above_fraction``: ``volume_above`` counts the volume where |E| is at
    least this fraction of the placement's largest |E|.
    """

    didt: float = 1e6
    target: object = None
    percentile: float = 99.9
    above_fraction: float = 0.5

    def __post_init__(self):
        if not 0.0 <= float(self.percentile) <= 100.0:
            raise ValueError(f"percentile must lie in [0, 100], not {self.percentile}")
