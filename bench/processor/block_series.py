#!/usr/bin/python3
"""Reads the per-call series that bench_processor writes (PARTIVA_BENCH_SERIES) for
several runs of the same configurations and reports each configuration's CPU per block.

A virtual machine charges the time it is away (the hypervisor running something else,
an interrupt) to whatever thread runs, so a single run's worst block says more about
the machine than about the code. The same blocks go through in every run, so a cost
the code itself has comes back in every run at the same place, while the machine's
interruptions fall at random. Repeated: the CPU of block i, taken as the largest within
WINDOW blocks of i (new output may arrive a block earlier or later from run to run) and
then the smallest of that over the runs; its maximum over the blocks is the worst cost
that every run showed.

    block_series.py RUN_DIR [RUN_DIR ...]
"""

import argparse
import pathlib
import re
import sys

import numpy as np

WINDOW = 2
BUDGET = 0.2


def windowed_max(values, window):
    padded = np.pad(values, window, mode="edge")
    stacked = np.stack([padded[k:k + len(values)] for k in range(2 * window + 1)])
    return stacked.max(axis=0)


def load(run_dirs, stem, kind):
    series = [np.fromfile(d / f"{stem}.{kind}.f32", dtype=np.float32) for d in run_dirs]
    n = min(len(s) for s in series)
    return np.stack([s[:n] for s in series]).astype(np.float64)


def describe(cpu, block_us):
    per_run_max = cpu.max(axis=1)
    per_run_over = (cpu > BUDGET * block_us).sum(axis=1)
    repeated = np.stack([windowed_max(run, WINDOW) for run in cpu]).min(axis=0)
    worst = int(repeated.argmax())
    return {
        "single-run max us": ", ".join(f"{v:.1f}" for v in per_run_max),
        "single-run blocks over budget": " / ".join(str(int(v)) for v in per_run_over),
        "repeated max us": f"{repeated.max():.2f}",
        "repeated max % of block": f"{100.0 * repeated.max() / block_us:.2f}",
        "repeated blocks over budget": int((repeated > BUDGET * block_us).sum()),
        "worst block": f"{worst} of {cpu.shape[1]}",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="+", type=pathlib.Path)
    args = parser.parse_args()

    stems = sorted({re.sub(r"\.cpu\.f32$", "", p.name) for p in args.runs[0].glob("*.cpu.f32") if "_floor" not in p.name},
                   key=lambda s: [int(x) for x in s.split("_")])
    if not stems:
        sys.exit(f"no series in {args.runs[0]}")
    for stem in stems:
        block, rate, busy = (int(x) for x in stem.split("_"))
        block_us = 1e6 * block / rate
        print(f"{block} samples, {rate} Hz, {'busy' if busy else 'quiet'} (block {block_us:.0f} us, "
              f"{len(args.runs)} runs)")
        for label, name in (("processBlock", stem), ("floor call", stem + "_floor")):
            figures = describe(load(args.runs, name, "cpu"), block_us)
            print(f"  {label:12s} " + "; ".join(f"{k}: {v}" for k, v in figures.items()))


if __name__ == "__main__":
    main()
