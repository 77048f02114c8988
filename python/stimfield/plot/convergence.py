"""The convergence plot of the accuracy report: relative L2 error against mesh size, one panel per coil."""

import numpy as np

from .backend import new_figure

# field -> (colour, marker, line style)
STYLE = {"element": ("tab:gray", "o", "-"), "spr": ("tab:blue", "s", "-"), "hpr": ("tab:red", "^", "-"),
         "spr-tissue": ("tab:blue", "s", ":"), "hpr-tissue": ("tab:red", "^", ":"),
         "hpr-interface": ("tab:purple", "v", "--")}
LABEL = {"element": "element field", "spr": "SPR, cross-tissue patches", "hpr": "HPR, cross-tissue patches",
         "spr-tissue": "SPR, 1-tissue patches", "hpr-tissue": "HPR, 1-tissue patches",
         "hpr-interface": "HPR, fits across interfaces"}


def convergence_figure(rows, orders=None, title=None):
    """Log-log plot of the relative L2 error (%) over the brain against the element size h (mm).

    ``rows``: dicts with ``coil``, ``field`` ("element", "spr", "hpr"), ``h_mm``
    and ``l2`` (a fraction); ``orders``: {(coil, field): fitted order} for the legend.
    """
    from matplotlib.ticker import FormatStrFormatter, FuncFormatter

    coils = list(dict.fromkeys(r["coil"] for r in rows))
    fig = new_figure(figsize=(5.0 * len(coils) + 1.0, 4.5))
    axes = np.atleast_1d(fig.subplots(1, len(coils), sharey=True))
    for ax, coil in zip(axes, coils):
        for field, (colour, marker, line) in STYLE.items():
            mine = sorted((r["h_mm"], r["l2"]) for r in rows if r["coil"] == coil and r["field"] == field)
            if not mine:
                continue
            h, err = np.array(mine).T
            label = LABEL[field]
            if orders and (coil, field) in orders:
                label += f" (order {orders[coil, field]:.2f})"
            ax.loglog(h, 100 * err, color=colour, marker=marker, ls=line, mfc="none" if line != "-" else colour,
                      label=label)
        _guides(ax, [r["h_mm"] for r in rows if r["coil"] == coil], [r["l2"] for r in rows if r["coil"] == coil])
        ax.set_xlabel("element size h in the brain (mm)")
        for axis in (ax.xaxis, ax.yaxis):
            axis.set_major_formatter(FormatStrFormatter("%g"))
        ax.xaxis.set_minor_formatter(FormatStrFormatter("%g"))
        ax.yaxis.set_minor_formatter(FuncFormatter(_sparse_label))
        ax.set_title(coil)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    axes[0].set_ylabel("relative L2 error over the brain (%)")
    if title:
        fig.suptitle(title)
    return fig


def _guides(ax, h, err):
    """Lines of slope 1 and 2 from just below the finest mesh's smallest error, for reading the orders."""
    h = np.array(sorted(set(h)))
    if len(h) < 2:
        return
    anchor = 100 * min(e for e in err) * 0.8
    for order, style in ((1, "--"), (2, ":")):
        ax.loglog(h, anchor * (h / h[0]) ** order, color="0.5", ls=style, lw=1, label=f"order {order}")


def _sparse_label(value, _):
    """Minor tick labels at 2, 3 and 5 times a power of ten only, so that a long axis stays readable."""
    mantissa = value / 10 ** np.floor(np.log10(value))
    return f"{value:g}" if round(mantissa) in (2, 3, 5) else ""
