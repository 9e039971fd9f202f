#!/usr/bin/python3
"""Scores checkpoints of the learned network on one half of the development set.

The network runs inside the engine replica of model_pipeline/eval/simulate.py (rolling
256-frame window, newest frame held back, ~60 new frames per call, overlap-add), so
the figures are those of the plug-in at 44.1 kHz to about 0.1 dB. Choose
checkpoints and combinations on the tuning half; the held-out half is for the report.

Combinations with the classical graph (model_pipeline/modelgen/make_quality_model.py), by
the mask m_l of the network and m_c of the classical graph:
  learned    m_l
  classical  m_c
  mean       (m_l + m_c) / 2
  blend:W    W m_l + (1 - W) m_c (what combine.py --weight W builds)
  product    sqrt(m_l m_c)
  wiener:F:B m_l through a Wiener step: the powers m^2 |X|^2 and (1 - m)^2 |X|^2 averaged
             over F frames x B bins, and their ratio as the mask

Usage: evaluate.py CHECKPOINT... [--half tuning|heldout|all] [--combine NAME ...]
"""
import argparse
import os

import numpy as np
import torch

from model_pipeline.eval.score import load_devset, sdr
from model_pipeline.eval.simulate import run_engine
from model_pipeline.modelgen import make_quality_model
from model_pipeline.train import export, net


def learned_masks(model, x):
    """x: 1 x 4 x 256 x 2048 float32 -> the network's mask per channel, 1 x 2 x 256 x 2048."""
    with torch.no_grad():
        m = model.masks(torch.from_numpy(x)).numpy()
    return np.pad(m, [(0, 0), (0, 0), (0, 0), (0, net.FULL_BINS - m.shape[-1])])


def classical_masks(x):
    y = make_quality_model.reference(x)
    m = (y[:, 0] * x[:, 0] + y[:, 1] * x[:, 1]) / (x[:, 0] ** 2 + x[:, 1] ** 2 + 1e-20)
    return np.repeat(m[:, None], 2, axis=1)


def wiener(m, x, frames, bins):
    p = (x[:, 0::2] ** 2 + x[:, 1::2] ** 2).sum(axis=1, keepdims=True)

    def smooth(a):
        ft, fb = frames // 2, bins // 2
        ap = np.pad(a, [(0, 0), (0, 0), (ft, ft), (fb, fb)])
        t = sum(ap[:, :, i:i + a.shape[2]] for i in range(frames)) / frames
        return sum(t[:, :, :, j:j + a.shape[3]] for j in range(bins)) / bins

    vs, os_ = smooth(m * m * p), smooth((1 - m) * (1 - m) * p)
    return vs / (vs + os_ + 1e-10)


def combined(model, how):
    def run(x):
        x = np.asarray(x, np.float32)
        if how == "classical":
            m = classical_masks(x)
        else:
            ml = learned_masks(model, x)
            if how == "learned":
                m = ml
            elif how.startswith("wiener:"):
                _, f, b = how.split(":")
                m = wiener(ml, x, int(f), int(b))
            else:
                mc = classical_masks(x)
                if how == "product":
                    m = np.sqrt(ml * mc)
                else:
                    w = 0.5 if how == "mean" else float(how.split(":")[1])
                    m = w * ml + (1 - w) * mc
        return x * np.repeat(m, 2, axis=1)
    return run


def load_model(path):
    return export.from_checkpoint(path).eval()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--devset", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "eval", "devset"))
    ap.add_argument("--half", default="tuning", choices=["tuning", "heldout", "all"])
    ap.add_argument("--combine", nargs="+", default=["learned"])
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--gate", type=float, default=export.GATE_SLOPE, help="anti-phase gate slope (net.Separator.gate_slope)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    clips = [c for c in load_devset(args.devset) if args.half == "all" or c["half"] == args.half]
    for ckpt in args.checkpoints:
        model = export.gates(load_model(ckpt))
        model.gate_slope = args.gate
        for how in args.combine:
            rows = []
            for clip in clips:
                v, a, _ = run_engine(clip["mixture"], combined(model, how))
                rows.append((sdr(clip["vocals"], v), sdr(clip["accompaniment"], a)))
                print(f"  {clip['name']}: {rows[-1][0]:6.2f} {rows[-1][1]:6.2f}", flush=True)
            med = np.median(np.array(rows), axis=0)
            print(f"{os.path.basename(ckpt)} {how} {args.half}: median vocals {med[0]:.2f} "
                  f"accompaniment {med[1]:.2f}", flush=True)


if __name__ == "__main__":
    main()
