#!/usr/bin/python3
"""Sung vocal lines made from real recorded speech, for training.

No Debian package ships enough real singing, but several ship hours of read and acted
speech (model_pipeline/train/fetch_data.sh). Each line here is real voices moved onto a melody:

- voiced stretches (found by a YIN-style pitch tracker) become notes: lengthened to a
  musical duration (held vowels) and moved onto the melody's pitch by pitch-synchronous
  overlap-add (grains of two periods cut at the glottal pulses, laid down at the sung
  period), with a scoop into each note, vibrato that sets in after the onset, and drift;
- consonants and breaths keep their own speed and spectrum;
- a lead (mono, near the centre) with, at random, a double (a second take: other timing
  and detune) and backing harmonies a third, fourth, fifth or octave away, panned wide;
- production as on records: EQ, compression, saturation, a plate-like reverb and a
  tempo delay, levels and width.
Some lines stay spoken (rap, spoken word) with the same production, and the few
sung exclamations of hedgewars' "Singer" voice pack are used as they are.

With --classical, every line is sung as in classical music instead: one voice, long
legato notes, a wide vibrato from early in each note, a concert hall.

Usage: python3 -m model_pipeline.train.voices PACKAGES OUTDIR --seed N [--first K] [--count N] [--classical]
writes shards OUTDIR/lines-SEED-KKK.npz of SHARD_LINES float32 arrays (2 x n, 44.1 kHz)
and beside each the source files and packages it used (.json).
"""
import argparse
import glob
import json
import os
import subprocess
import tempfile

import numpy as np

from model_pipeline.contract import RATE
from model_pipeline.eval import make_devset as dev

MIN_F0, MAX_F0 = 70.0, 450.0
TRACK_HOP = 256  # 5.8 ms
SHARD_LINES = 10

# Voice sources under the unpacked packages: (package, glob, weight when picking).
SOURCES = [
    ("tuxpaint-stamps-default", "usr/share/tuxpaint/stamps/**/*_desc_*.ogg", 4.0),
    ("fillets-ng-data-cs", "usr/share/games/fillets-ng/sound/*/cs/*.ogg", 1.5),
    ("fillets-ng-data-nl", "usr/share/games/fillets-ng/sound/*/nl/*.ogg", 1.5),
    ("fillets-ng-data", "usr/share/games/fillets-ng/sound/*/en/*.ogg", 0.5),
    ("klettres-data", "usr/share/klettres/**/*.ogg", 1.0),
    ("ktuberling-data", "usr/share/ktuberling/sounds/**/*.ogg", 1.0),
    ("hedgewars-data", "usr/share/games/hedgewars/Data/Sounds/voices/*/*.ogg", 1.0),
]
SINGER = "usr/share/games/hedgewars/Data/Sounds/voices/Singer/*.ogg"


def list_sources(root):
    out = []
    for pkg, pattern, weight in SOURCES:
        files = sorted(f for f in glob.glob(os.path.join(root, pattern), recursive=True) if "/Singer/" not in f)
        if files:
            out.append((pkg, files, weight))
    return out


def decode(path):
    """Mono float64 at the model rate (sox), or None for files it cannot read."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        r = subprocess.run(["sox", "-q", path, "-c", "1", "-e", "floating-point", "-b", "32", tmp.name,
                            "rate", "-h", str(RATE)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode:
            return None
        x, _ = dev.read_wav(tmp.name)
    x = x[0]
    peak = np.max(np.abs(x)) if x.size else 0
    return x / peak * 0.5 if peak > 1e-4 else None


def track_f0(x):
    """YIN-style pitch per TRACK_HOP samples: (f0 in Hz, voiced flags), on a 4x decimated signal."""
    d = 4
    lp = np.convolve(x, np.hanning(2 * d + 1) / np.sum(np.hanning(2 * d + 1)), mode="same")[::d]
    sr = RATE / d
    win = 400  # 36 ms: two periods of 55 Hz
    tau_max = int(sr / MIN_F0) + 1
    hop = TRACK_HOP // d
    n = max(1, (len(lp) - win - tau_max) // hop + 1)
    if len(lp) < win + tau_max:
        return np.zeros(1), np.zeros(1, bool)
    idx = np.arange(n)[:, None] * hop + np.arange(win + tau_max)[None, :]
    fr = lp[idx]
    # Difference function by FFT: d(tau) = e0 + e_tau - 2 r(tau).
    nfft = 1 << int(np.ceil(np.log2(2 * (win + tau_max))))
    a = np.fft.rfft(fr[:, :win], nfft)
    b = np.fft.rfft(fr, nfft)
    r = np.fft.irfft(np.conj(a) * b, nfft)[:, :tau_max]
    sq = np.cumsum(np.pad(fr ** 2, ((0, 0), (1, 0))), axis=1)
    e0 = sq[:, win][:, None]
    et = sq[:, win:win + tau_max] - sq[:, :tau_max]
    diff = np.maximum(e0 + et - 2 * r, 0)
    cum = np.cumsum(diff[:, 1:], axis=1) / np.arange(1, tau_max)
    cmnd = np.ones_like(diff)
    cmnd[:, 1:] = diff[:, 1:] / np.maximum(cum, 1e-12)
    tau_min = int(sr / MAX_F0)
    c = cmnd[:, tau_min:]
    below = c < 0.2
    first = np.where(below.any(axis=1), below.argmax(axis=1), c.argmin(axis=1))
    # Walk to the local minimum after the first dip under the threshold.
    for i in range(n):
        j = first[i]
        while j + 1 < c.shape[1] and c[i, j + 1] < c[i, j]:
            j += 1
        first[i] = j
    tau = first + tau_min
    best = c[np.arange(n), first]
    energy = np.sqrt(e0[:, 0] / win)
    voiced = (best < 0.3) & (energy > 0.03 * np.max(energy))
    f0 = sr / tau
    # Median of three removes single-frame octave slips.
    f0m = f0.copy()
    f0m[1:-1] = np.median(np.stack([f0[:-2], f0[1:-1], f0[2:]]), axis=0)
    return f0m, voiced


def segments(flags, min_len):
    """Runs of True in flags, at least min_len long: list of (start, end)."""
    out, start = [], None
    for i, f in enumerate(list(flags) + [False]):
        if f and start is None:
            start = i
        elif not f and start is not None:
            if i - start >= min_len:
                out.append((start, i))
            start = None
    return out


def pitch_marks(x, f0, voiced):
    """Analysis marks: glottal pulses (peaks one period apart) in voiced frames, a fixed
    5 ms grid elsewhere. Returns (positions, periods in samples, voiced flags)."""
    marks, periods, flags = [], [], []
    lp = np.convolve(x, np.ones(9) / 9, mode="same")
    t = 0
    n = len(x)
    while t < n:
        fi = min(t // TRACK_HOP, len(f0) - 1)
        if voiced[fi]:
            p = int(RATE / f0[fi])
            lo, hi = t, min(n, t + p)
            if marks and flags[-1]:
                lo = max(t, marks[-1] + int(0.8 * p))
                hi = min(n, marks[-1] + int(1.2 * p) + 1)
            if hi <= lo:
                break
            m = lo + int(np.argmax(lp[lo:hi]))
            marks.append(m)
            periods.append(p)
            flags.append(True)
            t = m + int(0.8 * p)
        else:
            marks.append(t)
            periods.append(220)
            flags.append(False)
            t += 220
    return np.array(marks), np.array(periods), np.array(flags, bool)


def psola(x, marks, periods, flags, out_len, t_in, f_out):
    """Pitch-synchronous overlap-add. t_in(t) maps output samples to input time; f_out(t)
    gives the sung pitch in Hz (NaN where the input keeps its own timing and pitch)."""
    y = np.zeros(out_len + 4000)
    w = np.zeros(out_len + 4000)
    t = 0
    n = len(x)
    while t < out_len:
        ti = t_in[min(t, out_len - 1)]
        k = int(np.searchsorted(marks, ti))
        k = min(max(k, 0), len(marks) - 1)
        if k > 0 and abs(marks[k - 1] - ti) < abs(marks[k] - ti):
            k -= 1
        p = int(periods[k])
        m = int(marks[k])
        lo, hi = max(0, m - p), min(n, m + p)
        grain = x[lo:hi] * np.hanning(2 * p + 2)[1:-1][lo - (m - p):hi - (m - p)]
        start = t - (m - lo)
        if start >= 0:
            y[start:start + len(grain)] += grain
            w[start:start + len(grain)] += np.hanning(2 * p + 2)[1:-1][lo - (m - p):hi - (m - p)]
        fo = f_out[min(t, out_len - 1)]
        step = int(RATE / fo) if flags[k] and np.isfinite(fo) else p
        t += max(step, 20)
    return (y / np.maximum(w, 0.5))[:out_len]


SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10], "pent": [0, 3, 5, 7, 10]}


# How a line holds its notes (beats, one drawn per note) and its vibrato (rate in Hz, peak
# depth in semitones, how often a line has any, when it sets in after the onset).
POP = dict(holds=[0.25, 0.5, 0.5, 0.5, 1, 1, 1, 1.5, 2, 3], vib_rate=(4.8, 6.8), vib_depth=(0.0, 0.7), p_vib=0.85,
           vib_onset=(0.15, 0.4))
# Classical singing: long legato notes and a wide vibrato that is always there, early.
CLASSICAL = dict(holds=[1, 1, 1.5, 2, 2, 2, 3, 3, 4, 4], vib_rate=(5.0, 6.5), vib_depth=(0.5, 1.1), p_vib=1.0,
                 vib_onset=(0.04, 0.15))


def sing(x, rng, key_hz, scale, tempo, style=POP):
    """One speech recording sung on a melody: returns (mono line, its note pitches per sample)."""
    f0, voiced = track_f0(x)
    nuclei = segments(voiced, 6)  # 35 ms or longer
    if not nuclei:
        return None
    marks, periods, flags = pitch_marks(x, f0, voiced)
    beat = 60.0 / tempo
    steps = SCALES[scale]
    degree = int(rng.integers(0, len(steps)))
    # The time map: input pieces at their own speed between nuclei, nuclei held to notes.
    pieces, pos = [], 0
    for a, b in nuclei:
        s, e = a * TRACK_HOP, b * TRACK_HOP
        if s > pos:
            pieces.append((pos, s, (s - pos), None))
        dur = beat * float(rng.choice(style["holds"])) * RATE
        dur = max(dur, (e - s))
        dur = min(dur, 6 * (e - s))  # a short vowel held for seconds sounds synthetic
        degree = int(np.clip(degree + rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3]), -4, 2 * len(steps)))
        octave, step = divmod(degree, len(steps))
        pieces.append((s, e, int(dur), key_hz * 2 ** ((12 * octave + steps[step]) / 12)))
        pos = e
    if pos < len(x):
        pieces.append((pos, len(x), len(x) - pos, None))
    total = int(sum(p[2] for p in pieces))
    t_in = np.zeros(total)
    f_out = np.full(total, np.nan)
    o = 0
    vib_rate = rng.uniform(*style["vib_rate"])
    vib_depth = rng.uniform(*style["vib_depth"]) * (rng.random() < style["p_vib"])  # semitones, peak
    for s, e, d, note in pieces:
        t_in[o:o + d] = s + (e - s) * np.arange(d) / d
        if note is not None:
            t = np.arange(d) / RATE
            scoop = rng.uniform(-1.5, 0.3) * np.exp(-t / rng.uniform(0.03, 0.09))
            onset = np.clip((t - rng.uniform(*style["vib_onset"])) / 0.25, 0, 1)
            vib = vib_depth * onset * np.sin(2 * np.pi * vib_rate * t + rng.uniform(0, 6.3))
            drift = rng.normal(0, 0.08) * t
            f_out[o:o + d] = note * 2 ** ((scoop + vib + drift) / 12)
        o += d
    y = psola(x, marks, periods, flags, total, t_in, f_out)
    return y, f_out


def eq(x, rng):
    """Random EQ: low cut, two shelves and a presence bell (on the spectrum of the whole line)."""
    n = x.shape[-1]
    f = np.fft.rfftfreq(n, 1 / RATE)
    g_db = np.zeros_like(f)
    hp = rng.uniform(60, 200)
    g_db += -12 * np.log2(1 + (hp / np.maximum(f, 1)) ** 2) / 2
    g_db += rng.uniform(-4, 4) / (1 + (f / rng.uniform(150, 400)) ** 2)
    g_db += rng.uniform(-3, 6) / (1 + (rng.uniform(5000, 10000) / np.maximum(f, 1)) ** 2)
    fc = rng.uniform(1500, 5000)
    g_db += rng.uniform(-3, 5) * np.exp(-0.5 * (np.log2(np.maximum(f, 1) / fc) / 0.5) ** 2)
    return np.fft.irfft(np.fft.rfft(x, axis=-1) * 10 ** (g_db / 20), n, axis=-1)


def compress(x, rng):
    """Feed-forward compressor on the summed envelope, 10 ms attack, 120 ms release."""
    ratio, thresh_db = rng.uniform(2, 8), rng.uniform(-24, -10)
    m = x if x.ndim == 1 else np.max(np.abs(x), axis=0)
    env = np.abs(m)
    hop = 64
    e = env[: len(env) // hop * hop].reshape(-1, hop).max(axis=1)
    sm = np.zeros_like(e)
    a_att, a_rel = np.exp(-hop / (0.01 * RATE)), np.exp(-hop / (0.12 * RATE))
    level = 0.0
    peak = np.max(e) + 1e-9
    for i, v in enumerate(e / peak):
        level = a_att * level + (1 - a_att) * v if v > level else a_rel * level + (1 - a_rel) * v
        sm[i] = level
    db = 20 * np.log10(sm + 1e-6)
    gain_db = np.minimum(0, (thresh_db - db) * (1 - 1 / ratio))
    g = np.repeat(10 ** (gain_db / 20), hop)
    g = np.pad(g, (0, len(env) - len(g)), mode="edge")
    return x * g


def saturate(x, rng):
    drive = 10 ** (rng.uniform(0, 14) / 20)
    peak = np.max(np.abs(x)) + 1e-9
    return np.tanh(x / peak * drive) / np.tanh(drive) * peak


def delay(x, rng, tempo):
    d = int(60.0 / tempo * float(rng.choice([0.5, 0.75, 1.0])) * RATE)
    fb, wet = rng.uniform(0.2, 0.45), 10 ** (rng.uniform(-22, -10) / 20)
    y = np.zeros_like(x)
    tap = x.copy()
    for i in range(1, 4):
        tap = np.roll(tap, d, axis=-1) * fb
        tap[..., :d] = 0
        if x.ndim == 2 and i % 2:
            tap = tap[::-1]
        y += tap
    return x + wet / max(fb, 1e-3) * y


def pan(mono, p):
    return np.stack([mono * np.cos((p + 1) * np.pi / 4), mono * np.sin((p + 1) * np.pi / 4)]) * np.sqrt(2)


class VoiceBank:
    """Speech recordings picked at random from the unpacked packages, decoded on demand."""

    def __init__(self, root, rng):
        self.sources = list_sources(root)
        if not self.sources:
            raise SystemExit(f"no voice recordings under {root}: run model_pipeline/train/fetch_data.sh")
        self.rng = rng
        self.singer = sorted(glob.glob(os.path.join(root, SINGER)))
        self.used = set()

    def pick(self):
        w = np.array([s[2] for s in self.sources])
        pkg, files, _ = self.sources[int(self.rng.choice(len(self.sources), p=w / w.sum()))]
        # Consecutive files of one package are often one speaker: a line keeps its voice.
        i = int(self.rng.integers(len(files)))
        return pkg, files, i

    def speech(self, seconds):
        """Recordings of one package (neighbouring files, usually one speaker) up to seconds."""
        pkg, files, i = self.pick()
        parts, total = [], 0
        for _ in range(40):
            x = decode(files[i % len(files)])
            if x is not None:
                self.used.add((pkg, os.path.relpath(files[i % len(files)])))
                parts.append(x)
                parts.append(np.zeros(int(self.rng.uniform(0.05, 0.4) * RATE)))
                total += len(x)
            if total >= seconds * RATE:
                break
            i += 1
        return pkg, np.concatenate(parts) if parts else None


def make_classical_line(bank, rng, seconds=10.0):
    """One classical vocal part (2 x n): a single voice with long notes and a wide vibrato,
    higher in its range than speech, lightly equalised, in a concert hall; no
    compression, saturation, doubles or delays."""
    tempo = rng.uniform(50, 90)
    _, x = bank.speech(seconds * 0.4)
    f0, voiced = track_f0(x)
    speaker = float(np.median(f0[voiced])) if voiced.any() else 150.0
    key = speaker * 2 ** (rng.uniform(0, 12) / 12)
    sung = sing(x, rng, key, str(rng.choice(["major", "minor"])), tempo, CLASSICAL)
    if sung is None:
        return make_classical_line(bank, rng, seconds)
    out = pan(eq(sung[0], rng), rng.uniform(-0.1, 0.1))
    ir = dev.reverb_ir(rng, float(rng.uniform(1.8, 3.2)), 3.5, float(rng.uniform(0.02, 0.05)))
    out = dev.add_reverb(out, ir, float(rng.uniform(-12, -3)))
    return (out / (np.max(np.abs(out)) + 1e-9) * 0.5).astype(np.float32)


def make_line(bank, rng, seconds=10.0):
    """One produced vocal part (2 x n): a sung lead with doubles and harmonies, spoken
    words, or the sung exclamations."""
    tempo = rng.uniform(70, 150)
    kind = rng.choice(["sung", "spoken", "singer"], p=[0.8, 0.12, 0.08] if bank.singer else [0.85, 0.15, 0])
    if kind == "singer":
        parts = []
        for _ in range(int(rng.integers(3, 9))):
            f = bank.singer[int(rng.integers(len(bank.singer)))]
            bank.used.add(("hedgewars-data", os.path.relpath(f)))
            x = decode(f)
            if x is not None:
                parts += [x, np.zeros(int(rng.uniform(0.1, 1.0) * RATE))]
        lead = np.concatenate(parts)
        out = pan(eq(lead, rng), rng.uniform(-0.15, 0.15))
    elif kind == "spoken":
        _, x = bank.speech(seconds)
        out = pan(eq(compress(x, rng), rng), rng.uniform(-0.15, 0.15))
    else:
        _, x = bank.speech(seconds * 0.4)
        f0, voiced = track_f0(x)
        speaker = float(np.median(f0[voiced])) if voiced.any() else 150.0
        key = speaker * 2 ** (rng.uniform(-4, 9) / 12)
        scale = str(rng.choice(list(SCALES)))
        sung = sing(x, rng, key, scale, tempo)
        if sung is None:
            return make_line(bank, rng, seconds)
        lead, _ = sung
        lead = compress(eq(lead, rng), rng)
        if rng.random() < 0.4:
            lead = saturate(lead, rng)
        out = pan(lead, rng.uniform(-0.12, 0.12))
        n = len(lead)
        if rng.random() < 0.45:  # a double: the same speech sung again, other timing
            d2 = sing(x, np.random.default_rng(int(rng.integers(1 << 30))), key * 2 ** (rng.normal(0, 0.08) / 12),
                      scale, tempo)
            if d2 is not None:
                dbl = eq(d2[0], rng)[:n]
                dbl = np.pad(dbl, (0, n - len(dbl)))
                side = rng.uniform(0.3, 0.9)
                g = 10 ** (rng.uniform(-9, -2) / 20)
                out = out + g * (pan(dbl, side) + pan(np.roll(dbl, int(rng.uniform(0.005, 0.02) * RATE)), -side)) / 2
        if rng.random() < 0.35:  # backing harmony a third, fourth, fifth or octave off
            interval = float(rng.choice([3, 4, 5, 7, -5, 12, -12]))
            h = sing(x, np.random.default_rng(int(rng.integers(1 << 30))), key * 2 ** (interval / 12), scale, tempo)
            if h is not None:
                hv = eq(h[0], rng)[:n]
                hv = np.pad(hv, (0, n - len(hv)))
                out = out + 10 ** (rng.uniform(-14, -5) / 20) * pan(hv, float(rng.choice([-1, 1])) * rng.uniform(0.3, 1.0))
    if rng.random() < 0.5:
        out = delay(out, rng, tempo)
    ir = dev.reverb_ir(rng, float(rng.uniform(0.6, 2.8)), 2.5, float(rng.uniform(0.0, 0.04)))
    out = dev.add_reverb(out, ir, float(rng.uniform(-20, -6)))
    return (out / (np.max(np.abs(out)) + 1e-9) * 0.5).astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("packages", help="the unpacked packages (fetch_data.sh: build/train/packages/root)")
    ap.add_argument("out", help="folder for the shards")
    ap.add_argument("--seed", type=int, default=7101)
    ap.add_argument("--first", type=int, default=0, help="first shard")
    ap.add_argument("--count", type=int, default=12, help="shards to write")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--classical", action="store_true", help="classical singing (long notes, wide vibrato, a hall)")
    args = ap.parse_args()
    line = make_classical_line if args.classical else make_line
    root = os.path.abspath(args.packages)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    os.chdir(root)  # source paths relative to the package root in the listings
    for shard in range(args.first, args.first + args.count):
        path = os.path.join(out, f"lines-{args.seed}-{shard:03d}.npz")
        if os.path.exists(path):
            continue
        # Each shard is a function of the seed and its index, so processes can share the range.
        rng = np.random.default_rng([args.seed, shard])
        bank = VoiceBank(".", rng)
        lines = {f"line{i:02d}": line(bank, rng, args.seconds) for i in range(SHARD_LINES)}
        np.savez(path + ".tmp.npz", **lines)
        os.replace(path + ".tmp.npz", path)
        with open(os.path.splitext(path)[0] + ".json", "w") as f:
            json.dump(sorted(bank.used), f, indent=0)
        print(f"{os.path.basename(path)}: {sum(x.shape[1] for x in lines.values()) / RATE:.0f} s", flush=True)


if __name__ == "__main__":
    main()
