"""Long validation of the fused division sequence against IEEE division.

Builds tests/engine/division_check.cpp (the same check the test suite runs with a few million
pairs) and runs it with 10^9 random pairs besides its exhaustive part (every pair of significands
within 4096 ulps of 1 or of 2) and its edge and special-value tables, split over the processors
with different seeds. Prints the number of pairs checked and the time taken; exits 1 on any
mismatch.

    python benchmarks/validate_division.py [--pairs 1000000000] [--jobs 2]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from drivers import DriverBuild, compiler_available  # noqa: E402


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10**9, help="random pairs in all")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        if not compiler_available():
            print("no C++ compiler", file=sys.stderr)
            return 1
        (driver,) = DriverBuild(tmp).build("division_check")
        share = -(-args.pairs // args.jobs)
        start = time.perf_counter()
        jobs = [
            subprocess.Popen(
                [str(driver), str(share), str(1000 + job)], stdout=subprocess.PIPE, text=True
            )
            for job in range(args.jobs)
        ]
        outputs = [job.communicate()[0] for job in jobs]
        elapsed = time.perf_counter() - start

    failed = [out for job, out in zip(jobs, outputs) if job.returncode != 0]
    if failed:
        print("".join(failed))
        return 1
    if any(out.startswith("skipped") for out in outputs):
        print(outputs[0].strip())
        return 0
    checked = fused = 0
    for out in outputs:
        match = re.match(r"(\d+) pairs, (\d+) by the fused sequence", out)
        checked += int(match.group(1))
        fused += int(match.group(2))
    print(
        f"{checked:,} quotients checked ({fused:,} by the fused sequence) in {args.jobs} "
        f"processes, {elapsed:.0f} s: 0 mismatches"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
