#!/usr/bin/python3
"""Separation quality on real songs, the primary measure.

A song is a folder with mixture and vocals (.flac or .wav, same rate and length); the
accompaniment is mixture - vocals. Per song it reports the global SDR of both stems
(model_pipeline/eval/score.py), the oracle constant gain (each stem = g * mixture with the best
single g: no separation at all), the gain over it, and the ceiling of any mask on the
engine's STFT: the ideal ratio mask |V|^2 / (|V|^2 + |A|^2) per channel and cell of the
4096-point Blackman STFT with hop 1024, computed from the true stems.

Because the instrumental is mixture - vocals, both stems carry the same error signal,
so the gain over the oracle is the same number for both stems; it is the figure to
compare models by (median over songs, and the worst song).

Estimates come from
  --model NAME=MODEL.onnx  the numpy engine replica (simulate.py) at 44.1 kHz: songs at
                           other rates are resampled with sox first and scored at 44.1 kHz;
  --render PATH            the real plug-in hosted by partiva-render (block 512, the
                           song's own rate, 32-bit float stems), with --plugin BUNDLE.
Both may be given, several times. --bands adds, per method, how much of the voice it
recovers in five bands (below 400 Hz, 400 Hz-1 kHz, 1-2.5 kHz, 2.5-5 kHz, above 5 kHz):
the share of the voice's energy the estimate holds (its projection on the true vocals,
cell by cell of the STFT, 100 % = all of it, what the band lets through also counted as
an error) and the band's SDR. With --split validation, the songs are instead the five
validation songs of model_pipeline/train/real_data.py (Opus stems, decoded by ffmpeg;
where training runs are compared, never trained on).

FLAC is decoded with sox into a temporary folder; nothing is written beside the songs.

Usage: python3 -m model_pipeline.eval.real_songs [--songs DIR | --split validation] [--model NAME=X.onnx ...]
           [--render PATH [--plugin BUNDLE] [--block N]] [--bands] [--markdown FILE] [--json FILE]
"""
import argparse
import json
import os
import subprocess
import tempfile

import numpy as np

from model_pipeline.contract import BINS, HOP, N_FFT, RATE
from model_pipeline.eval.score import sdr
from model_pipeline.eval.simulate import WINDOW, run_engine
from model_pipeline.eval.wavio import read_wav, write_wav

DEFAULT_SONGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "eval-real")


def read_audio(path, rate=None):
    """(channels x frames float64, rate) of a WAV, or of anything sox reads (FLAC, Ogg, AIFF);
    with rate, resampled to it by sox (very high quality)."""
    if path.lower().endswith(".wav") and rate is None:
        return read_wav(path)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "x.wav")
        cmd = ["sox", path, "-e", "floating-point", "-b", "32", out]
        if rate is not None:
            cmd += ["rate", "-v", str(rate)]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return read_wav(out)


def find_stem(folder, name):
    for ext in (".wav", ".flac"):
        if os.path.exists(os.path.join(folder, name + ext)):
            return os.path.join(folder, name + ext)
    return None


def load_songs(root, rate=None):
    """Songs under root (folders holding a mixture and vocals), sorted by name, as dicts with
    name, rate, mixture, vocals, accompaniment (channels x frames float64). With rate, each song
    is resampled to it (mixture and vocals alike, so they still add up)."""
    songs = []
    for name in sorted(os.listdir(root)):
        d = os.path.join(root, name)
        mix, voc = find_stem(d, "mixture"), find_stem(d, "vocals")
        if not os.path.isdir(d) or mix is None or voc is None:
            continue
        m, r = read_audio(mix, rate)
        v, rv = read_audio(voc, rate)
        if r != rv or m.shape != v.shape:
            raise ValueError(f"{d}: mixture and vocals differ in rate or shape")
        songs.append({"name": name, "rate": r, "mixture": m, "vocals": v, "accompaniment": m - v})
    return songs


def load_split_songs(part, root=None, rate=None):
    """A part of the real songs with stems (model_pipeline/train/real_data.py) in load_songs' form;
    without rate at the stems' own 48 kHz."""
    from model_pipeline.train import real_data
    songs = real_data.load_split(part, root or real_data.DEFAULT_ROOT, rate or 48000)
    return [{k: (v.astype(np.float64) if isinstance(v, np.ndarray) else v) for k, v in s.items()} for s in songs]


def stft(x):
    """channels x samples -> channels x frames x BINS, the engine's frames (zero-padded ends)."""
    pad = np.pad(x, ((0, 0), (N_FFT, N_FFT + (-x.shape[1]) % HOP)))
    count = (pad.shape[1] - N_FFT) // HOP + 1
    idx = np.arange(count)[:, None] * HOP + np.arange(N_FFT)[None, :]
    return np.fft.rfft(pad[:, idx] * WINDOW.astype(np.float64), axis=-1)[..., :BINS]


def istft(spec, n):
    c, count, _ = spec.shape
    full = np.concatenate([spec, np.zeros((c, count, 1))], axis=-1)
    frames = np.fft.irfft(full, N_FFT, axis=-1) * WINDOW.astype(np.float64)
    total = (count - 1) * HOP + N_FFT
    y, wsum = np.zeros((c, total)), np.zeros(total)
    w2 = WINDOW.astype(np.float64) ** 2
    for i in range(count):
        y[:, i * HOP:i * HOP + N_FFT] += frames[:, i]
        wsum[i * HOP:i * HOP + N_FFT] += w2
    y /= np.maximum(wsum, 1e-12)
    return y[:, N_FFT:N_FFT + n]


def ideal_ratio_mask(song):
    """Vocals estimated by the ideal ratio mask on the engine's STFT (the ceiling of any mask)."""
    v, a = stft(song["vocals"]), stft(song["accompaniment"])
    pv, pa = np.abs(v) ** 2, np.abs(a) ** 2
    mask = pv / np.maximum(pv + pa, 1e-20)
    return istft(mask * (v + a), song["mixture"].shape[1])


def scores(song, vocals):
    """SDR of both stems for a vocal estimate (the instrumental is mixture - vocals), the
    oracle constant gain's, and the gain over it."""
    m, v, a = song["mixture"], song["vocals"], song["accompaniment"]
    n = m.shape[1]
    est = np.zeros_like(m)
    k = min(n, vocals.shape[1])
    est[:, :k] = vocals[:, :k]
    g = np.sum(v * m) / np.sum(m * m)
    out = {"vocals": sdr(v, est), "accompaniment": sdr(a, m - est),
           "oracle_vocals": sdr(v, g * m), "oracle_accompaniment": sdr(a, (1 - g) * m)}
    out["gain"] = out["vocals"] - out["oracle_vocals"]
    return out


BANDS = (("below 400 Hz", 0, 400), ("400 Hz–1 kHz", 400, 1000), ("1–2.5 kHz", 1000, 2500),
         ("2.5–5 kHz", 2500, 5000), ("above 5 kHz", 5000, np.inf))


def band_recovery(song, vocals):
    """Per band of BANDS: the share of the voice's energy the vocal estimate recovers
    (Re<V, E> / <V, V> over the band's STFT cells) and the band's SDR in dB."""
    v = song["vocals"]
    est = np.zeros_like(v)
    k = min(v.shape[1], vocals.shape[1])
    est[:, :k] = vocals[:, :k]
    sv, se = stft(v), stft(est)
    freq = np.arange(BINS) * song["rate"] / N_FFT
    out = {}
    for name, lo, hi in BANDS:
        cells = (freq >= lo) & (freq < hi)
        bv, be = sv[..., cells], se[..., cells]
        energy = np.sum(np.abs(bv) ** 2)
        out[name] = {"recovered": float(np.sum(np.real(np.conj(bv) * be)) / max(energy, 1e-20)),
                     "sdr": float(10 * np.log10(max(energy, 1e-20) / max(np.sum(np.abs(be - bv) ** 2), 1e-20)))}
    return out


def format_bands(bands):
    """bands: {method: {song: band_recovery}} -> the median over songs per band."""
    names = [b[0] for b in BANDS]
    lines = ["| method | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for method, per_song in bands.items():
        cells = [f"{100 * np.median([r[b]['recovered'] for r in per_song.values()]):.0f} % / "
                 f"{np.median([r[b]['sdr'] for r in per_song.values()]):.1f} dB" for b in names]
        lines.append(f"| {method} | " + " | ".join(cells) + " |")
    return ("Share of the voice recovered / SDR per band, median over the songs.\n\n" + "\n".join(lines) + "\n")


def replica_vocals(song, model, chunk=61440):
    """The engine replica's vocals for a song at the model rate (model: callable on the
    1 x 4 x 256 x 2048 input, for example onnx_numpy.load_model)."""
    if song["rate"] != RATE:
        raise ValueError(f"{song['name']}: the replica runs at {RATE} Hz, the song is at {song['rate']} Hz")
    v, _, _ = run_engine(song["mixture"], model, chunk)
    return v


def render_vocals(song, render, plugin=None, block=512):
    """The plug-in's vocals, rendered by partiva-render at the song's own rate."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "mixture.wav")
        write_wav(src, song["mixture"], song["rate"])
        cmd = [render, "-q", "-f", "-s", "vocals", "-b", str(block), "-o", tmp, src]
        if plugin:
            cmd[1:1] = ["-p", plugin]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        v, r = read_wav(os.path.join(tmp, "mixture.vocals.wav"))
    if r != song["rate"]:
        raise ValueError(f"render wrote {r} Hz for a {song['rate']} Hz input")
    return v


def summary(per_song):
    """per_song: {song: scores} -> median and worst gain over the oracle."""
    gains = [s["gain"] for s in per_song.values()]
    return {"median_gain": float(np.median(gains)), "worst_gain": float(np.min(gains))}


def format_table(results, ceilings):
    """results: {method: {song: scores}}; ceilings: {song: scores of the ideal ratio mask}."""
    songs = list(ceilings)
    lines = ["| method | " + " | ".join(songs) + " | median gain | worst |", "|---|" + "---|" * (len(songs) + 2)]
    for method, per_song in results.items():
        cells = [f"{per_song[s]['vocals']:.2f} / {per_song[s]['accompaniment']:.2f} (**{per_song[s]['gain']:+.2f}**)"
                 for s in songs]
        sm = summary(per_song)
        lines.append(f"| {method} | " + " | ".join(cells) + f" | **{sm['median_gain']:+.2f}** | {sm['worst_gain']:+.2f} |")
    first = next(iter(results.values()), None) if results else None
    if first:
        cells = [f"{first[s]['oracle_vocals']:.2f} / {first[s]['oracle_accompaniment']:.2f}" for s in songs]
        lines.append("| oracle constant gain | " + " | ".join(cells) + " | 0 | 0 |")
    cells = [f"{ceilings[s]['vocals']:.2f} / {ceilings[s]['accompaniment']:.2f} (**{ceilings[s]['gain']:+.2f}**)"
             for s in songs]
    sm = summary(ceilings)
    lines.append("| ideal ratio mask (ceiling) | " + " | ".join(cells)
                 + f" | **{sm['median_gain']:+.2f}** | {sm['worst_gain']:+.2f} |")
    return ("SDR in dB, vocals / accompaniment, and (in bold) the gain over the oracle constant gain.\n\n"
            + "\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--songs", default=DEFAULT_SONGS)
    ap.add_argument("--split", choices=["validation"],
                    help="score the validation songs with stems instead (model_pipeline/train/real_data.py)")
    ap.add_argument("--split-root", help="their folder (default ../shared/train-real)")
    ap.add_argument("--model", action="append", default=[], metavar="NAME=MODEL.onnx")
    ap.add_argument("--render", help="partiva-render binary: score the plug-in path")
    ap.add_argument("--plugin", help="the .vst3 bundle partiva-render hosts")
    ap.add_argument("--block", type=int, default=512)
    ap.add_argument("--chunk", type=int, default=61440, help="replica input per worker cycle")
    ap.add_argument("--bands", action="store_true", help="also the voice recovered per band")
    ap.add_argument("--markdown", help="append the table to this file")
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    results, ceilings, bands = {}, {}, {}

    def score(method, songs, estimate):
        # One estimate at a time: a song's estimate is as large as the song.
        results[method], bands[method] = {}, {}
        for s in songs:
            vocals = estimate(s)
            results[method][s["name"]] = scores(s, vocals)
            if args.bands:
                bands[method][s["name"]] = band_recovery(s, vocals)

    def load(rate=None):
        return load_split_songs(args.split, args.split_root, rate) if args.split else load_songs(args.songs, rate)

    if args.model:
        from model_pipeline.eval.onnx_numpy import load_model
        songs = load(RATE)
        for s in songs:
            ceilings[s["name"]] = scores(s, ideal_ratio_mask(s))
        for spec in args.model:
            name, _, path = spec.rpartition("=")
            name = name or os.path.basename(path)
            model = load_model(path)
            score(f"{name} (replica, 44.1 kHz)", songs, lambda s: replica_vocals(s, model, args.chunk))
    if args.render:
        songs = load()
        if not ceilings:
            for s in songs:
                ceilings[s["name"]] = scores(s, ideal_ratio_mask(s))
        score(f"plug-in (partiva-render, block {args.block})", songs,
              lambda s: render_vocals(s, args.render, args.plugin, args.block))
    if not ceilings:
        for s in load():
            ceilings[s["name"]] = scores(s, ideal_ratio_mask(s))
    text = format_table(results, ceilings)
    if args.bands:
        text += "\n" + format_bands(bands)
    print(text)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "ideal_ratio_mask": ceilings, "bands": bands}, f, indent=1)


if __name__ == "__main__":
    main()
