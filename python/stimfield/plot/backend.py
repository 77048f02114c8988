"""matplotlib figures drawn off screen (Agg), without pyplot's global state."""

FIGSIZE = (12.0, 5.5)  # inches
DPI = 100


def new_figure(figsize=FIGSIZE, dpi=DPI):
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("pictures need matplotlib: pip install 'stimfield[plot]'") from None
    return Figure(figsize=figsize, dpi=dpi, layout="constrained")
