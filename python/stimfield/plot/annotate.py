"""Annotations of the field pictures: the head's axes as seen in a panel, and tissue names along a line."""

import numpy as np

AXIS_NAMES = ("+x", "+y", "+z")


INK = "0.1"


def head_axes(ax, axes, size=0.75):
    """An inset (``size`` inches) in the lower left of ``ax``: the head's x, y and z axes projected on the panel's
    plane (``axes``: its two unit vectors in head coordinates); an axis nearly normal to the plane is drawn as a
    dot (towards the viewer) or a cross (away)."""
    from mpl_toolkits.axes_grid1.inset_locator import inset_axes

    inset = inset_axes(ax, width=size, height=size, loc="lower left", borderpad=0.3)
    inset.set_xlim(-1.6, 1.6)
    inset.set_ylim(-1.6, 1.6)
    inset.set_aspect("equal")
    inset.set_xticks([])
    inset.set_yticks([])
    inset.set_facecolor((1.0, 1.0, 1.0, 0.7))
    for spine in inset.spines.values():
        spine.set_visible(False)
    a = np.asarray(axes, dtype=np.float64)
    towards = np.cross(a[0], a[1])  # the panel's normal, pointing at the viewer
    for k, name in enumerate(AXIS_NAMES):
        u, v = a[0][k], a[1][k]
        if np.hypot(u, v) < 0.25:
            inset.plot([0.0], [0.0], marker="o" if towards[k] > 0 else "x", color=INK, ms=4)
            inset.annotate(name, (0.0, 0.0), xytext=(4, -12), textcoords="offset points", color=INK, fontsize=7)
            continue
        inset.annotate("", xy=(u, v), xytext=(0.0, 0.0),
                       arrowprops={"arrowstyle": "-|>", "color": INK, "lw": 1.2, "shrinkA": 0, "shrinkB": 0})
        inset.text(1.3 * u, 1.3 * v, name, color=INK, fontsize=7, ha="center", va="center")
    inset.text(0.5, 0.98, "head axes", transform=inset.transAxes, fontsize=7, color=INK, ha="center", va="top")
    return inset


def tissue_labels(ax, depths, x_text, y_range, gap=0.06):
    """Names at their depth along the line x = 0 of a section: ``depths`` [(name, y)], written in a column at
    ``x_text`` (data units) and spread at least ``gap`` of ``y_range`` apart, with a line to their place."""
    lo, hi = y_range
    step = gap * (hi - lo)
    placed = []
    for name, y in sorted(depths, key=lambda item: -item[1]):
        text_y = min(y, placed[-1] - step) if placed else y
        placed.append(text_y)
        ax.annotate(name, xy=(0.0, y), xytext=(x_text, text_y), color="white", fontsize=8, va="center",
                    ha="left" if x_text > 0 else "right",
                    arrowprops={"arrowstyle": "-", "color": "white", "lw": 0.6, "alpha": 0.8},
                    bbox={"boxstyle": "round,pad=0.15", "fc": "black", "alpha": 0.4, "lw": 0})
