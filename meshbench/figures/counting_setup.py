"""How a count is set up, as count.json records it and compare checks it."""
from __future__ import annotations

from typing import Any

# How a count is set up, so that it follows the program and not the host: code
# generated and library routines chosen for a feature level every x86-64
# machine of the last decade has (portable), or for this machine's own CPU
# (native, the code paths timed runs take); llvmpipe's rendering threads fixed
# (none: valgrind runs threads one at a time anyway); one cache geometry for
# the cache simulation; addresses not randomised.
PORTABLE, NATIVE = "portable", "native"
CPU_FEATURES = (PORTABLE, NATIVE)
PORTABLE_ENVIRONMENT = {
    # llvmpipe's generated code without AVX and FMA: valgrind runs FMA through a slow generic helper.
    "GALLIUM_OVERRIDE_CPU_CAPS": "sse4.1",
    # glibc's string and memory routines without the AVX, AVX-512 and fast-string variants
    # (memcpy's AVX variant goes by AVX_Fast_Unaligned_Load, not by AVX itself).
    "GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX,-AVX2,-AVX512F,-AVX512BW,-AVX512VL,-ERMS,-FSRM,-FMA,-BMI1,-BMI2,"
                      "-AVX_Fast_Unaligned_Load",
}
FIXED_ENVIRONMENT = {
    "LP_NUM_THREADS": "0",
    # Mesa's shader cache on disk: with it a count depends on what earlier runs left there (a
    # first run compiles and writes, later ones read), and it runs a thread of its own.
    "MESA_SHADER_CACHE_DISABLE": "true",
}
# valgrind indexes its caches by virtual address. A real last-level cache is indexed by physical
# address (and hashed across slices), so the set conflicts a 16-way model finds between a frame's
# large buffers are where the kernel happened to map them, which the timing of X events decides:
# two counts of sdl12-compat on X11 differed by 16 % in last-level misses, 0.23 % in estimated
# cycles. 128 ways leave the capacity misses and drop those conflicts (then 0.03 %).
CACHE_GEOMETRY = ("--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,128,64")


def counting_setup(cpu_features: str, cache_sim: bool) -> dict[str, Any]:
    """The setup of a count, as count.json records it and compare checks it."""
    return {"cpu_features": cpu_features,
            "environment": {**FIXED_ENVIRONMENT, **(PORTABLE_ENVIRONMENT if cpu_features == PORTABLE else {})},
            "cache_geometry": list(CACHE_GEOMETRY) if cache_sim else None, "address_randomisation": "off"}


def setup_text(setup: dict[str, Any] | None) -> str:
    if not setup:
        return "the host's own setup (a count from before setups were recorded)"
    return (f"--cpu-features {setup['cpu_features']}, "
            + ", ".join(f"{k}={v}" for k, v in setup["environment"].items())
            + (f", cache {' '.join(setup['cache_geometry'])}" if setup.get("cache_geometry") else "")
            + f", address randomisation {setup['address_randomisation']}")
