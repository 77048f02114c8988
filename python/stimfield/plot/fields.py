"""|E| of one placement: a cross-section through the coil centre and the scalp (or a tissue's surface) seen
from the coil, with the coil and its handle drawn, the tissues named, the head's axes and colour bars in V/m."""

import numpy as np

from . import annotate, geometry
from .backend import new_figure

CMAP = "inferno"
SECTION_DEPTH = 110.0  # mm below the coil centre that the section shows


class FieldPictures:
    """Pictures of fields on one head model; the mesh's faces are found once and reused for every placement."""

    def __init__(self, head):
        self.head = head
        self.nodes = head.nodes_mm
        self.tags = np.asarray(head.tags, dtype=np.int64)
        self._faces = None
        self._surfaces = {}

    @property
    def faces(self):
        if self._faces is None:
            self._faces = geometry.faces_with_tets(self.head.tets)
        return self._faces

    def surface(self, tissue):
        """(triangles, tetrahedron of each) of the scalp (``tissue`` None) or of a tissue's boundary."""
        if tissue not in self._surfaces:
            faces, owner, other = self.faces
            if tissue is None:
                out = other < 0
                self._surfaces[tissue] = faces[out], owner[out]
            else:
                if not np.any(self.tags == tissue):
                    raise ValueError(f"the mesh has no tissue tag {tissue}")
                self._surfaces[tissue] = geometry.tissue_surface(faces, owner, other, self.tags, tissue)
        return self._surfaces[tissue]

    def figure(self, magnitude, frame, coil=None, tissue=None, title=None):
        """A matplotlib Figure: the section (left) and the surface seen from the coil (right).

        ``magnitude``: |E| per tetrahedron (V/m), in the head's order. ``frame``:
        the coil's 4x4 frame (columns x, y, z axes, z into the head, y towards
        the handle; origin in metres). ``coil``: the placed coil (head
        coordinates), drawn as its dipoles. ``tissue``: tag whose outer surface
        is shown (default the scalp).

        Each panel's colour scale comes from what it shows: the surface panel
        from its visible faces, the section from ``tissue`` when given, else
        from the tissues inside the outer one (whose field near the coil is
        the largest), both within the view; larger values saturate.
        """
        magnitude = np.asarray(magnitude, dtype=np.float64)
        frame = np.asarray(frame, dtype=np.float64)
        x, y, z = frame[:3, 0], frame[:3, 1], frame[:3, 2]
        centre = frame[:3, 3] * 1e3
        dipoles = None if coil is None else np.asarray(coil.positions) * 1e3
        fig = new_figure()
        left, right = fig.subplots(1, 2)
        self._draw_section(fig, left, magnitude, centre, x, (y, -z), dipoles, tissue)
        self._draw_surface(fig, right, magnitude, centre, z, (-x, y), dipoles, tissue)
        if title:
            fig.suptitle(title)
        return fig

    def outer_tags(self):
        """Tags of the tetrahedra on the mesh's outer boundary (the scalp)."""
        faces, owner, other = self.faces
        return np.unique(self.tags[owner[other < 0]])

    def _draw_section(self, fig, ax, magnitude, centre, normal, axes, dipoles, tissue):
        from matplotlib.collections import LineCollection, PolyCollection

        cut, polys = geometry.section(self.nodes, self.head.tets, centre, normal, axes)
        in_view = polys[..., 1].max(axis=1) > -SECTION_DEPTH
        cut, polys = cut[in_view], polys[in_view]
        values, tags = magnitude[cut], self.tags[cut]
        if tissue is not None:
            scale, what = np.isin(tags, [tissue]), self.head.tissue_name(tissue)
        else:
            outer = self.outer_tags()
            scale = ~np.isin(tags, outer)
            what = "tissues inside the " + ", ".join(self.head.tissue_name(t) for t in outer)
        if not scale.any():
            scale, what = np.ones(len(values), dtype=bool), None
        top = values[scale].max() if len(values) else 1.0
        pc = PolyCollection(polys, array=values, cmap=CMAP, edgecolors="face", linewidths=0.2)
        pc.set_clim(0.0, top if top > 0 else 1.0)
        ax.add_collection(pc)
        faces, owner, other = self.faces
        lines = geometry.section_lines(self.nodes, geometry.interfaces(faces, owner, other, self.tags), centre,
                                       normal, axes)
        ax.add_collection(LineCollection(lines, colors="white", linewidths=0.6, alpha=0.7))
        fig.colorbar(pc, ax=ax, label="|E| (V/m)" + (f", scaled to the {what}" if what else ""), shrink=0.9,
                     extend="max" if len(values) and values.max() > top else "neither")
        drawn = self._draw_coil(ax, dipoles, centre, axes, side=True)
        ax.set_title("cross-section through the coil centre (handle plane)")
        points = polys.reshape(-1, 2)
        self._finish(ax, np.concatenate([points[points[:, 1] > -SECTION_DEPTH], drawn]))
        self._name_tissues(ax, polys, tags)
        annotate.head_axes(ax, axes)

    def _name_tissues(self, ax, polys, tags):
        """Each tissue's name where the coil axis (x = 0 of the section) crosses it, nearest the coil."""
        on_axis = (polys[..., 0].min(axis=1) <= 0.0) & (polys[..., 0].max(axis=1) >= 0.0)
        depths = []
        for tag in np.unique(tags[on_axis]):
            y = polys[on_axis & (tags == tag)][..., 1].mean(axis=1)
            depths.append((self.head.tissue_name(tag), float(np.median(y[y >= y.max() - 15.0]))))
        lo, hi = ax.get_xlim()
        annotate.tissue_labels(ax, depths, lo + 0.08 * (hi - lo), ax.get_ylim())

    def _draw_surface(self, fig, ax, magnitude, centre, view, axes, dipoles, tissue):
        from matplotlib.collections import PolyCollection

        tris, tet_of = self.surface(tissue)
        front, polys = geometry.visible_faces(self.nodes, tris, centre, axes, view)
        values = magnitude[tet_of[front]]
        pc = PolyCollection(polys, array=values, cmap=CMAP, edgecolors="face", linewidths=0.2)
        pc.set_clim(0.0, values.max() if len(values) else 1.0)
        ax.add_collection(pc)
        fig.colorbar(pc, ax=ax, label="|E| (V/m)", shrink=0.9)
        drawn = self._draw_coil(ax, dipoles, centre, axes, side=False)
        name = ", ".join(self.head.tissue_name(t) for t in self.outer_tags()) if tissue is None else \
            self.head.tissue_name(tissue)
        ax.set_title(f"{'outer surface' if tissue is None else 'surface'} ({name}) seen from the coil")
        self._finish(ax, np.concatenate([polys.reshape(-1, 2), drawn]))
        annotate.head_axes(ax, axes)

    @staticmethod
    def _draw_coil(ax, dipoles, centre, axes, side):
        """The coil (its dipoles, or a bar seen edge-on from the side), its centre and a handle arrow.

        Returns the centre and the arrow's tip, which the view must hold."""
        reach = 30.0
        if dipoles is not None and len(dipoles):
            xy = (dipoles - centre) @ np.asarray(axes).T
            if side:
                ax.plot([xy[:, 0].min(), xy[:, 0].max()], [0.0, 0.0], color="tab:cyan", lw=4, solid_capstyle="butt")
            else:
                ax.scatter(xy[:, 0], xy[:, 1], s=4, color="tab:cyan", alpha=0.6, linewidths=0)
            reach += np.abs(xy[:, 1] if not side else xy[:, 0]).max()
        ax.plot([0.0], [0.0], marker="+", color="tab:cyan", ms=10, mew=2)
        tip = (reach, 0.0) if side else (0.0, reach)
        ax.annotate("", xy=tip, xytext=(0.0, 0.0), arrowprops={"arrowstyle": "-|>", "color": "tab:cyan", "lw": 2},
                    annotation_clip=False)
        ax.annotate("handle", xy=tip, xytext=(4, 4), textcoords="offset points", color="tab:cyan", fontsize=9,
                    ha="left" if side else "center", va="bottom", annotation_clip=False)
        return np.array([[0.0, 0.0], tip])

    @staticmethod
    def _finish(ax, points):
        if len(points):
            lo, hi = points.min(axis=0), points.max(axis=0)
            pad = 0.05 * (hi - lo).max()
            ax.set_xlim(lo[0] - pad, hi[0] + pad)
            ax.set_ylim(lo[1] - pad, hi[1] + pad)
        ax.set_aspect("equal")
        ax.set_xlabel("mm")
        ax.set_ylabel("mm")
        ax.set_facecolor("0.85")


def field_figure(head, magnitude, frame, coil=None, tissue=None, title=None):
    """The field picture of one placement as a matplotlib Figure (see :meth:`FieldPictures.figure`)."""
    return FieldPictures(head).figure(magnitude, frame, coil, tissue, title)


def save_field_picture(path, head, magnitude, frame, coil=None, tissue=None, title=None, pictures=None):
    """Write the field picture of one placement to ``path`` (PNG, 1200 x 550 pixels).

    Pass ``pictures`` (a :class:`FieldPictures` of ``head``) to reuse its faces over many placements.
    """
    fig = (pictures or FieldPictures(head)).figure(magnitude, frame, coil, tissue, title)
    fig.savefig(path)
    return path
