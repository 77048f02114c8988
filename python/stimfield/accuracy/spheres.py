"""The layered sphere of the accuracy report, meshed by Gmsh (the ``[gmsh]`` extra) or the built-in mesher."""

import numpy as np

from stimfield.mesh import shells_mesh

RADII_MM = (80.0, 83.0, 88.0, 95.0)  # brain, fluid, skull, scalp
CONDUCTIVITIES = (0.275, 1.654, 0.01, 0.465)  # S/m, same order
MESHERS = ("auto", "gmsh", "shells")
CORTEX_DEPTH_MM = 6.0  # the refined band below the brain surface
GROWTH = 0.3  # size increase per mm away from the refined band


def have_gmsh():
    try:
        import gmsh  # noqa: F401
    except (ImportError, OSError):  # OSError: the library is there but a system library it needs is not
        return False
    return True


def gmsh_version():
    """The installed Gmsh's version ("4.15.2"), None without Gmsh: meshes, and so the errors, differ between
    versions, so the reports name it."""
    if not have_gmsh():
        return None
    import gmsh

    return gmsh.__version__


def layered_sphere(size_mm, mesher="auto", radii=RADII_MM, cortex_mm=None):
    """Tetrahedral mesh of the concentric shells ``radii`` with elements of about ``size_mm``.

    Returns ``nodes`` (float64 (n, 3), mm), ``tets`` (int32 (m, 4)), ``shell``
    (int32 (m,), 0 = brain) and the name of the mesher used. ``mesher``: "gmsh"
    (unstructured, the element size ``size_mm`` everywhere), "shells" (the
    built-in mapped cube: ``80 / size_mm`` layers across the brain, one across
    each outer shell) or "auto" (Gmsh when it is installed). ``cortex_mm``
    (Gmsh only): a finer size in the outer ``CORTEX_DEPTH_MM`` of the brain and
    in the fluid, growing to ``size_mm`` inward and outward.
    """
    if mesher not in MESHERS:
        raise ValueError(f"mesher must be one of {', '.join(MESHERS)}, not {mesher!r}")
    if not size_mm > 0:
        raise ValueError(f"the mesh size must be positive, got {size_mm}")
    if mesher == "gmsh" or (mesher == "auto" and have_gmsh()):
        return (*gmsh_shells(radii, size_mm, cortex_mm), "gmsh")
    if cortex_mm is not None:
        raise ValueError("a finer mesh at the cortex needs Gmsh: pip install 'stimfield[gmsh]'")
    layers = [max(1, round(radii[0] / size_mm))] + [1] * (len(radii) - 1)
    nodes, tets, shell = shells_mesh(radii, layers)
    return nodes, tets, shell, "shells"


def gmsh_shells(radii, size_mm, cortex_mm=None):
    """Concentric spheres meshed by Gmsh: nodes (mm), positively oriented tets, shell index per tet (0 = inside)."""
    background = None
    if cortex_mm is not None:
        r = "Sqrt(x*x + y*y + z*z)"
        inner, outer = radii[0] - CORTEX_DEPTH_MM, radii[1]
        background = f"Min({size_mm}, {cortex_mm} + {GROWTH} * Max(0, Max({inner} - {r}, {r} - {outer})))"
    shells = 4.0 / 3.0 * np.pi * np.diff(np.concatenate([[0.0], radii]) ** 3)
    return gmsh_regions(lambda occ: [occ.addSphere(0.0, 0.0, 0.0, r) for r in radii], shells, size_mm, background)


def gmsh_regions(add_solids, region_volumes, size_mm, background=None):
    """Overlapping solids cut into regions and meshed by Gmsh's OpenCASCADE kernel.

    ``add_solids(occ)`` adds the solids and returns their volume tags; the
    regions they form are told apart by their volume (mm^3), the nearest of
    ``region_volumes`` giving each region's index. The element size is
    ``size_mm``, or the Gmsh expression ``background`` of x, y, z.
    Returns nodes (mm), positively oriented int32 tets and the region index per tet.
    """
    try:
        import gmsh
    except (ImportError, OSError) as exc:
        raise ImportError(f"meshing with Gmsh needs the gmsh package: pip install 'stimfield[gmsh]' ({exc})") from None
    gmsh.initialize(["stimfield"], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)  # the same mesh on every run
        solids = add_solids(gmsh.model.occ)
        gmsh.model.occ.fragment([(3, solids[0])], [(3, b) for b in solids[1:]])
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
        if background is None:
            gmsh.option.setNumber("Mesh.MeshSizeMin", size_mm)
            gmsh.option.setNumber("Mesh.MeshSizeMax", size_mm)
        else:
            field = gmsh.model.mesh.field.add("MathEval")
            gmsh.model.mesh.field.setString(field, "F", background)
            gmsh.model.mesh.field.setAsBackgroundMesh(field)
            gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
            gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
        gmsh.option.setNumber("Mesh.Optimize", 1)
        gmsh.model.mesh.generate(3)

        node_tags, coords, _ = gmsh.model.mesh.getNodes()
        index = np.zeros(int(node_tags.max()) + 1, dtype=np.int64)
        index[node_tags.astype(np.int64)] = np.arange(len(node_tags))
        tets, region = [], []
        for _, volume in gmsh.model.getEntities(3):
            # By volume: OpenCASCADE's bounding boxes are loose.
            which = int(np.argmin(np.abs(np.asarray(region_volumes) - gmsh.model.occ.getMass(3, volume))))
            types, _, elem_nodes = gmsh.model.mesh.getElements(3, volume)
            for kind, flat in zip(types, elem_nodes):
                if kind != 4:  # 4-node tetrahedra
                    continue
                t = index[flat.astype(np.int64)].reshape(-1, 4)
                tets.append(t)
                region.append(np.full(len(t), which, dtype=np.int32))
    finally:
        gmsh.finalize()
    nodes = coords.reshape(-1, 3).astype(np.float64)
    tets = np.concatenate(tets)
    # Drop nodes that no tetrahedron uses (Gmsh keeps the geometry's points).
    used = np.unique(tets)
    new = np.full(len(nodes), -1, dtype=np.int64)
    new[used] = np.arange(len(used))
    tets = new[tets]
    p = nodes[used][tets]
    det = np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))
    tets[det < 0] = tets[det < 0][:, [0, 2, 1, 3]]
    return nodes[used], np.ascontiguousarray(tets, dtype=np.int32), np.concatenate(region)
