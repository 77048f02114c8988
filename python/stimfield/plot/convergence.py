"""The convergence plot of the accuracy report: relative L2 error against mesh size, one panel per coil."""

import numpy as np

from .backend import new_figure

STYLE = {"element": ("tab:gray", "o"), "spr": ("tab:blue", "s"), "hpr": ("tab:red", "^")}
LABEL = {"element": "element field", "spr": "SPR", "hpr": "HPR"}


def convergence_figure(rows, orders=None, title=None):
    """Log-log plot of the relative L2 error (%) over the brain against the element size h (mm).

    ``rows``: dicts with ``coil``, ``field`` ("element", "spr", "hpr"), ``h_mm``
    and ``l2`` (a fraction); ``orders``: {(coil, field): fitted order} for the legend.
    """
    coils = list(dict.fromkeys(r["coil"] for r in rows))
    fig = new_figure(figsize=(5.0 * len(coils) + 1.0, 4.5))
    axes = np.atleast_1d(fig.subplots(1, len(coils), sharey=True))
    for ax, coil in zip(axes, coils):
        for field, (colour, marker) in STYLE.items():
            mine = sorted((r["h_mm"], r["l2"]) for r in rows if r["coil"] == coil and r["field"] == field)
            if not mine:
                continue
            h, err = np.array(mine).T
            label = LABEL[field]
            if orders and (coil, field) in orders:
                label += f" (order {orders[coil, field]:.2f})"
            ax.loglog(h, 100 * err, color=colour, marker=marker, label=label)
        ax.set_xlabel("element size h (mm, cube root of the mean brain element volume)")
        ax.set_title(coil)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    axes[0].set_ylabel("relative L2 error over the brain (%)")
    if title:
        fig.suptitle(title)
    return fig
