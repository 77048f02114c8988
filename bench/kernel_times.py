"""Where the time of a native call goes on the CPU backend: wall time by kernel (the runtime's kernel timing)."""


def profile(rt, fn, title, top=12):
    """Runs fn() once with kernel timing on, then prints the kernels that took longest and their share."""
    rt.device_synchronize()
    rt.set_kernel_timing(True)
    try:
        fn()
        rt.device_synchronize()
        times = rt.kernel_times()
    finally:
        rt.set_kernel_timing(False)
    total = sum(s for _, s in times.values())
    print(f"{title}: kernels {total * 1e3:.1f} ms in {sum(c for c, _ in times.values())} launches")
    for name, (count, sec) in sorted(times.items(), key=lambda kv: -kv[1][1])[:top]:
        print(f"  {sec * 1e3:9.2f} ms {100 * sec / max(total, 1e-30):5.1f} %  {count:6d}x  {name}")
