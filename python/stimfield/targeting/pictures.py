"""Pictures of a search: the best value per centre over the scalp, and the value against the handle angle."""

import numpy as np

from ..plot.backend import new_figure


def map_figure(opt):
    """The best value over the angles at each candidate centre, seen from outside along the central normal."""
    table = opt.value_map()
    best = np.nanmax(np.where(np.isnan(table), -np.inf, table), axis=1)
    centres = opt.centres
    mid = centres[np.argmin(np.linalg.norm(centres - centres.mean(axis=0), axis=1))]
    normal = centres.mean(axis=0) - opt.target.centre
    normal /= np.linalg.norm(normal)
    u = np.cross(normal, [0.0, 0.0, 1.0] if abs(normal[2]) < 0.9 else [1.0, 0.0, 0.0])
    u /= np.linalg.norm(u)
    v = np.cross(normal, u)
    xy = (centres - mid) @ np.stack([u, v], axis=1) * 1e3
    fig = new_figure(figsize=(6.5, 5.5))
    ax = fig.add_subplot()
    dots = ax.scatter(xy[:, 0], xy[:, 1], c=best, s=18, cmap="viridis")
    i = opt.best_index // len(opt.angles)
    ax.plot(*xy[i], marker="*", color="red", markersize=14, label="best")
    ax.set_aspect("equal")
    ax.set_xlabel("mm along the scalp")
    ax.set_ylabel("mm along the scalp")
    ax.legend(loc="upper right")
    ax.set_title("target value at the best handle angle per centre")
    fig.colorbar(dots, ax=ax, label="V/m")
    return fig


def angle_figure(opt):
    """A polar plot of the value against the handle angle at the best centre (negative values dashed)."""
    i = opt.best_index // len(opt.angles)
    values = opt.value_map()[i]
    theta = np.radians(np.append(opt.angles, opt.angles[0]))
    r = np.append(values, values[0])
    fig = new_figure(figsize=(5.5, 5.5))
    ax = fig.add_subplot(projection="polar")
    ax.plot(theta, np.maximum(r, 0.0), label="value")
    ax.plot(theta, np.maximum(-r, 0.0), linestyle="--", label="minus the value")
    ax.set_title("target value (V/m) against the handle angle at the best centre")
    ax.legend(loc="lower right")
    return fig
