#!/usr/bin/python3
"""Scores separated stems against the development set with the global SDR of the
music demixing challenges, per clip and stem:

    SDR = 10 log10((sum s^2 + eps) / (sum (s - s_hat)^2 + eps)),  eps = 1e-7, both channels

Besides the estimates given with --est NAME=DIR (DIR/<clip>/vocals.wav and
accompaniment.wav or instrumental.wav; a missing accompaniment is taken as mixture
minus vocals) it scores three baselines: the mixture (vocals = mixture,
accompaniment = silence and the reverse), centre extraction (vocals = (L+R)/2 on
both channels) and the oracle constant gain (stem = mixture * <s,m>/<m,m>).
Even clip indices form the tuning half and odd ones the held-out half; medians are
reported for each half.

Usage: score.py DEVSET [--est NAME=DIR ...] [--markdown FILE] [--title TEXT]
"""
import argparse
import json
import os

import numpy as np

from model_pipeline.eval.wavio import read_wav

EPS = 1e-7
STEMS = ("vocals", "accompaniment")


def sdr(ref, est):
    n = ref.shape[1]
    if est.shape[1] < n:
        est = np.pad(est, ((0, 0), (0, n - est.shape[1])))
    est = est[:, :n]
    return float(10 * np.log10((np.sum(ref ** 2) + EPS) / (np.sum((ref - est) ** 2) + EPS)))


def load_devset(root):
    """Returns the clips in index order: dicts with name, index, half, rate, mixture, vocals, accompaniment."""
    with open(os.path.join(root, "manifest.json")) as f:
        manifest = json.load(f)
    clips = []
    for info in sorted(manifest["clips"], key=lambda c: c["index"]):
        d = os.path.join(root, info["name"])
        clip = {"name": info["name"], "index": info["index"], "half": "tuning" if info["index"] % 2 == 0 else "heldout"}
        for part in ("mixture",) + STEMS:
            clip[part], clip["rate"] = read_wav(os.path.join(d, part + ".wav"))
        clips.append(clip)
    return clips


def baselines(clip):
    m = clip["mixture"]
    centre = np.repeat(m.mean(axis=0, keepdims=True), 2, axis=0)
    out = {"mixture": {"vocals": m, "accompaniment": np.zeros_like(m)},
           "silence": {"vocals": np.zeros_like(m), "accompaniment": m},
           "centre": {"vocals": centre, "accompaniment": m - centre}}
    mm = np.sum(m * m)
    out["oracle gain"] = {s: m * (np.sum(clip[s] * m) / mm) for s in STEMS}
    return out


def load_estimate(d, clip):
    base = os.path.join(d, clip["name"])
    v, rate = read_wav(os.path.join(base, "vocals.wav"))
    if rate != clip["rate"]:
        raise ValueError(f"{base}: estimate at {rate} Hz, reference at {clip['rate']} Hz")
    for name in ("accompaniment.wav", "instrumental.wav"):
        if os.path.exists(os.path.join(base, name)):
            a, _ = read_wav(os.path.join(base, name))
            break
    else:
        n = min(v.shape[1], clip["mixture"].shape[1])
        a = clip["mixture"][:, :n] - v[:, :n]
    return {"vocals": v, "accompaniment": a}


def score_all(clips, estimates):
    """estimates: {method: callable(clip) -> {stem: array}}. Returns {method: {clip name: {stem: sdr}}}."""
    table = {}
    for method, fn in estimates.items():
        table[method] = {}
        for clip in clips:
            est = fn(clip)
            table[method][clip["name"]] = {s: sdr(clip[s], est[s]) for s in STEMS}
    return table


def medians(table, clips, half):
    names = [c["name"] for c in clips if half is None or c["half"] == half]
    return {m: {s: float(np.median([table[m][n][s] for n in names])) for s in STEMS} for m in table}


def format_table(table, clips, title):
    methods = list(table)
    lines = [f"### {title}", "", "SDR in dB, vocals / accompaniment.", ""]
    lines.append("| clip | half | " + " | ".join(methods) + " |")
    lines.append("|---|---|" + "---|" * len(methods))
    for c in clips:
        cells = [f"{table[m][c['name']]['vocals']:.2f} / {table[m][c['name']]['accompaniment']:.2f}" for m in methods]
        lines.append(f"| {c['name']} | {c['half']} | " + " | ".join(cells) + " |")
    for half, label in (("tuning", "median, tuning half"), ("heldout", "median, held-out half"),
                        (None, "median, all clips")):
        med = medians(table, clips, half)
        cells = [f"**{med[m]['vocals']:.2f} / {med[m]['accompaniment']:.2f}**" for m in methods]
        lines.append(f"| {label} | | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("devset")
    ap.add_argument("--est", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--markdown", help="append the table to this file")
    ap.add_argument("--title", default="Separation quality")
    ap.add_argument("--no-baselines", action="store_true")
    args = ap.parse_args()
    clips = load_devset(args.devset)
    methods = {}
    if not args.no_baselines:
        for b in ("mixture", "centre", "oracle gain"):
            if b == "mixture":
                methods["mixture"] = lambda c: {"vocals": c["mixture"], "accompaniment": c["mixture"]}
            else:
                methods[b] = (lambda name: lambda c: baselines(c)[name])(b)
    for spec in args.est:
        name, _, d = spec.partition("=")
        methods[name] = (lambda d: lambda c: load_estimate(d, c))(d)
    table = score_all(clips, methods)
    text = format_table(table, clips, args.title)
    if "mixture" in table:
        text += ("\n`mixture` scores the mixture as the vocals and as the accompaniment (the same as silence "
                 "for the other stem would give 0 dB).\n")
    print(text)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
