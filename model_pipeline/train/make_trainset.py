#!/usr/bin/python3
"""Writes training mixes for the learned separation model, with exact vocal stems.

It reuses the development-set machinery (model_pipeline/eval/make_devset.py: MIDI written
here, rendered by fluidsynth with the General MIDI sound font, hydrogen drum kits)
with other seeds and with augmentation: widened tempi, transposed vocal registers,
random instrument choice per part, extra centred melodic instruments (a sax or a
flute in the middle is not a voice), random levels, panning, EQ and reverb.

Some sounds never appear here, so that the development set measures them unseen
(HELD_OUT_PROGRAMS, HELD_OUT_KITS). Seed 2026 (the development set's) is refused.

Per clip OUT/clipNNNNN.npz holds float32 arrays mixture and vocals (2 x n, 44.1 kHz,
mixture = vocals + accompaniment). The output is a function of --seed and the clip
index alone, so several processes can share the index range.

With --style orchestral, every clip is an orchestra without drums in a concert hall
(ORCHESTRAL), its sung part the same sampled choir voice.

Usage: make_trainset.py OUT --seed N --first K --count N [--style orchestral]
"""
import argparse
import os
import sys
import tempfile

import numpy as np

import model_pipeline.eval.make_devset as dev

RATE = dev.RATE
DEVSET_SEED = 2026

# Never used in training: the development set plays them, so they stay unseen.
HELD_OUT_PROGRAMS = {11: "Vibraphone", 21: "Accordion", 23: "Tango Accordion", 35: "Fretless Bass",
                     61: "Brass Section"}
HELD_OUT_KITS = ["The Black Pearl 1.0"]

# Extra acoustic kits for training only (sample-name patterns as in make_devset.KITS).
EXTRA_KITS = {
    "Millo_MultiLayered3": {"kick": r"^bd_", "snare": r"^sd_", "hat": r"^hh_\d", "open": r"^ho_", "ride": r"^rc_",
                            "crash": r"^cc_"},
    "Millo-Drums_v.1": {"kick": r"^bd1", "snare": r"^snare", "hat": r"^closehihat", "open": r"^openhat",
                        "ride": r"^ride", "crash": r"^cra"},
}

# Instrument families: a part may be played by any member (held-out programs removed below).
FAMILIES = [
    [0, 1, 2, 3, 4, 5, 6, 7],  # pianos, electric pianos, harpsichord, clavinet
    [8, 9, 10, 11, 12, 13, 14],  # mallets
    [16, 17, 18, 19, 20, 21, 23],  # organs, accordions
    [24, 25, 26, 27, 28, 29, 30, 31],  # guitars
    [32, 33, 34, 35, 36, 37, 38, 39],  # basses
    [40, 41, 42, 44, 45, 46, 48, 49, 50, 51],  # strings
    [56, 57, 58, 59, 60, 61, 62, 63],  # brass
    [64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75],  # reeds, pipes
    [80, 81, 82, 83, 84, 85, 87],  # synth leads
    [88, 89, 90, 91, 92, 93, 94, 95],  # synth pads
]
FAMILIES = [[p for p in f if p not in HELD_OUT_PROGRAMS] for f in FAMILIES]
# Melodic instruments that may sit in the centre, in the voice's register.
CENTRE_LEADS = [56, 57, 64, 65, 66, 68, 69, 71, 73, 74, 40, 41, 80, 81, 26, 27, 0, 4]


# An orchestra without drums, for classical voices (--style orchestral): string sections,
# low strings, horns, a woodwind line against the voice, a harp.
ORCHESTRAL = dict(tempo=(52, 96), swing=0.0, groove=None, parts=[
    ("strings", 48, "pad", (24, 104), -3), ("low_strings", 42, "bass2", (70, 92), -5),
    ("contrabass", 43, "bass2", (64, 64), -8), ("horns", 60, "pad", (36, 60), -10),
    ("woodwind", 71, "counter", (40, 88), -12), ("harp", 46, "arp", (16, 44), -11)])


def family_of(prog):
    for f in FAMILIES:
        if prog in f:
            return f
    for f in FAMILIES:  # a held-out program: its family without it
        if abs(f[0] - prog) < 8:
            return f
    return FAMILIES[0]


def random_eq(x, rng):
    """Low and high shelves of up to +-5 dB and a mid bump, as a linear-phase FFT gain."""
    n = x.shape[1]
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    lo, hi, mid = rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-4, 4)
    f_lo, f_hi, f_mid = rng.uniform(120, 400), rng.uniform(2500, 8000), rng.uniform(500, 3000)
    db = lo / (1 + (f / f_lo) ** 2) + hi * (f / f_hi) ** 2 / (1 + (f / f_hi) ** 2) \
        + mid * np.exp(-0.5 * (np.log2((f + 1) / f_mid) / 0.7) ** 2)
    return np.fft.irfft(np.fft.rfft(x, axis=1) * 10 ** (db / 20), n, axis=1)


def pan_gains(p):
    return np.array([[np.cos((p + 1) * np.pi / 4)], [np.sin((p + 1) * np.pi / 4)]])


def make_clip(index, seed, workdir, kits, style=None):
    rng = np.random.default_rng([seed, index])
    drawn = dev.STYLE_ORDER[int(rng.integers(len(dev.STYLE_ORDER)))]
    style = style or drawn
    song = dev.Song(rng, style)
    song.tempo = int(np.clip(song.tempo * rng.uniform(0.85, 1.15), 55, 170))
    song.beat = 60.0 / song.tempo
    seconds = float(rng.uniform(14.0, 20.0))
    bars = int(np.ceil(seconds / (4 * song.beat))) + 1
    cfg = dev.STYLES[style]

    # Lead vocal: one of the two sung patches, register shifted by up to 3 semitones.
    female = bool(rng.random() < 0.5)
    shift = int(rng.integers(-3, 4))
    low, high = ((57, 76) if female else (47, 67))
    low, high = low + shift, high + shift
    vprog = int(rng.choice([52, 53]))
    vnotes = dev.melody(song, bars, rng, low, high)
    vocal = dev.render_midi(dev.vocal_events(vnotes, vprog, 64, rng), song.tempo, workdir, f"t{index}_vocal", seconds)
    vocal = vocal.mean(axis=0) * pan_gains(float(rng.uniform(-0.18, 0.18)))
    if rng.random() < 0.8:
        vocal = random_eq(vocal, rng)
    vocal = dev.add_reverb(vocal, dev.reverb_ir(rng, float(rng.uniform(0.8, 3.0)), 2.5, float(rng.uniform(0.01, 0.08))),
                           float(rng.uniform(-18, -6)))

    stems = []
    for name, prog, pattern, (p0, p1), level in cfg["parts"]:
        if rng.random() < 0.15 and "bass" not in name:
            continue
        if prog in HELD_OUT_PROGRAMS or rng.random() < 0.7:
            prog = int(rng.choice(family_of(prog)))
        pan = int(np.clip(rng.integers(p0, p1 + 1) + rng.integers(-12, 13), 0, 127)) if p0 != p1 else 64
        notes = dev.part_notes(song, pattern, bars, rng)
        if rng.random() < 0.2:  # another octave
            notes = [(s, d, int(np.clip(p + 12 * int(rng.choice([-1, 1])), 24, 100)), v) for s, d, p, v in notes]
        x = dev.render_midi(dev.notes_to_events(notes, prog, pan), song.tempo, workdir, f"t{index}_{name}", seconds)
        if dev.rms(x) < 1e-6:
            continue
        if rng.random() < 0.5:
            x = random_eq(x, rng)
        stems.append(x / dev.rms(x) * 10 ** ((level + rng.uniform(-4, 4)) / 20))
    if rng.random() < 0.35:  # a centred melodic instrument in the voice's register
        prog = int(rng.choice(CENTRE_LEADS))
        notes = dev.melody(song, bars, rng, low - 5, high + 5)
        notes = [n for n in notes if rng.random() < 0.6]
        if notes:
            x = dev.render_midi(dev.notes_to_events(notes, prog, int(rng.integers(54, 75))), song.tempo, workdir,
                                f"t{index}_lead", seconds)
            if dev.rms(x) > 1e-6:
                stems.append(x / dev.rms(x) * 10 ** (rng.uniform(-14, -6) / 20))
    if cfg["groove"]:
        kit_name = sorted(kits)[int(rng.integers(len(kits)))]
        drums = dev.drum_track(song, kits[kit_name], bars, seconds, cfg["groove"], rng)
        for piece, level in (("kick", -3), ("snare", -5), ("cymbals", -11)):
            if dev.rms(drums[piece]) > 1e-6:
                stems.append(drums[piece] / dev.rms(drums[piece]) * 10 ** ((level + rng.uniform(-4, 4)) / 20))
        acc = np.sum(stems, axis=0)
        acc = dev.add_reverb(acc, dev.reverb_ir(rng, float(rng.uniform(0.5, 2.0)), 2.0, 0.015),
                             float(rng.uniform(-24, -12)))
    else:  # an orchestra in a concert hall
        kit_name = None
        acc = np.sum(stems, axis=0)
        acc = dev.add_reverb(acc, dev.reverb_ir(rng, float(rng.uniform(1.8, 3.2)), 3.5, 0.025),
                             float(rng.uniform(-12, -4)))

    vat = float(rng.uniform(-8.0, 1.0))
    vocal = vocal / dev.rms(vocal) * dev.rms(acc) * 10 ** (vat / 20)
    peak = np.max(np.abs(vocal + acc))
    g = 10 ** (float(rng.uniform(-12, -1)) / 20) / peak
    v32 = (vocal * g).astype(np.float32)
    a32 = (acc * g).astype(np.float32)
    return v32 + a32, v32, dict(style=style, tempo=song.tempo, vocal=vprog, kit=kit_name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--style", choices=["orchestral"], help="every clip in this style (default: drawn per clip)")
    args = ap.parse_args()
    if args.seed == DEVSET_SEED:
        sys.exit("seed 2026 makes the development set; pick another")
    dev.KITS.update(EXTRA_KITS)
    dev.STYLES.setdefault("orchestral", ORCHESTRAL)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        kits = {k: dev.DrumKit(k, work) for k in dev.KITS if k not in HELD_OUT_KITS}
        for i in range(args.first, args.first + args.count):
            path = os.path.join(args.out, f"clip{i:05d}.npz")
            if os.path.exists(path):
                continue
            m, v, info = make_clip(i, args.seed, work, kits, args.style)
            np.savez(path + ".tmp.npz", mixture=m, vocals=v)
            os.replace(path + ".tmp.npz", path)
            print(f"clip{i:05d}: {info}", flush=True)


if __name__ == "__main__":
    main()
