#!/usr/bin/python3
"""Sung vocal lines made from real sung recordings: singing-synthesizer voicebanks.

A voicebank (../shared/train-singing, read at run time and never copied into the
repository) holds one singer's syllables or syllable strings, each sung at a steady
pitch, and an oto.ini giving every syllable's timing as singing synthesizers read it
(file=alias,offset,consonant,cutoff,preutterance,overlap, in milliseconds): the sample
starts at offset, its first `consonant` ms are played as they are and the rest may be
stretched, it ends `cutoff` ms before the file's end (or -cutoff ms after offset when
negative), the note's onset falls `preutterance` ms into it, and it fades in over the
previous syllable for `overlap` ms.

A line joins syllables of one bank on a melody with that timing: each note's consonant
before the beat, its vowel held to the note's length (stretched by repeating pitch
periods; very long notes move back and forth over the vowel's steady part), pitch moved
by pitch-synchronous overlap-add (voices.psola: grains of two periods at the glottal
pulses, which keeps the formants where the singer sang them), a glide from the previous
note's pitch (legato) or a scoop, vibrato after the onset and drift. Then the production
of the speech-made lines (voices.py): a lead near the centre, doubles (the melody sung
again with other timing and, where the bank has other pitches, other takes) and
harmonies panned wide, EQ, compression, saturation, delay and reverb.

Usage: python3 -m model_pipeline.train.singing BANKS OUTDIR --seed N [--first K] [--count N]
writes shards OUTDIR/lines-SEED-KKK.npz in voices.py's form (train.py --voices reads them)
and beside each the banks and files it used (.json).
"""
import argparse
import glob
import json
import os
from dataclasses import dataclass

import numpy as np

from model_pipeline.contract import RATE
from model_pipeline.eval import make_devset as dev
from model_pipeline.train import real_data, voices

DEFAULT_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "train-singing")
AUDIO = (".opus", ".wav", ".flac", ".ogg")
# Banks by folder name and how often a line is drawn from each (about their minutes,
# the smallest ones raised so each singer is heard).
WEIGHTS = {"scottpoid-ja": 4.0, "utau-yuki": 2.0, "dorodoro-ja-vcv": 1.5, "erithacus-vb": 1.0, "kawaiineko-cv": 1.0}


@dataclass
class Syllable:
    path: str  # the audio file (the .wav named in oto.ini, or the file the bank ships in its place)
    alias: str
    offset: float  # ms
    consonant: float
    cutoff: float
    preutterance: float
    overlap: float


def read_oto(path):
    """Syllables of an oto.ini whose audio file exists (UTF-8 or Shift-JIS)."""
    with open(path, "rb") as f:
        raw = f.read()
    for enc in ("utf-8-sig", "cp932"):
        try:
            text = raw.decode(enc)
            break
        except UnicodeDecodeError:
            continue
    else:
        text = raw.decode("utf-8", "replace")
    folder = os.path.dirname(path)
    out = []
    for line in text.splitlines():
        name, sep, rest = line.strip().partition("=")
        if not sep:
            continue
        fields = rest.split(",")
        if len(fields) < 6:
            continue
        try:
            nums = [float(v) if v.strip() else 0.0 for v in fields[1:6]]
        except ValueError:
            continue
        stem = os.path.splitext(name)[0]
        audio = next((os.path.join(folder, stem + e) for e in AUDIO if os.path.exists(os.path.join(folder, stem + e))),
                     None)
        if audio:
            out.append(Syllable(audio, fields[0], *nums))
    return out


def decode(path):
    """Mono float64 at the model rate (the banks are mono; ffmpeg)."""
    return real_data.decode(path).astype(np.float64).mean(axis=0)


def region(syl, audio):
    """The syllable's samples and, in samples from their start, its consonant length, the
    onset (preutterance) and the fade-in (overlap); None when the timing leaves nothing."""
    ms = RATE / 1000.0
    start = int(round(max(syl.offset, 0) * ms))
    end = start + int(round(-syl.cutoff * ms)) if syl.cutoff < 0 else len(audio) - int(round(syl.cutoff * ms))
    end = min(end, len(audio))
    if end - start < int(0.06 * RATE):
        return None
    seg = audio[start:end]
    clamp = lambda v: int(np.clip(round(v * ms), 0, len(seg) - 1))  # noqa: E731
    return seg, clamp(syl.consonant), clamp(syl.preutterance), clamp(syl.overlap)


class Bank:
    """One voicebank folder: its syllables (from every oto.ini under it), decoded on demand."""

    def __init__(self, folder, cache=None):
        self.disk = cache  # a folder for decoded files (decoding costs more than the singing)
        self.name = os.path.basename(os.path.normpath(folder))
        self.syllables = []
        self.voices = {}  # sub-folder (one pitch or take) -> indices of its syllables
        for oto in sorted(glob.glob(os.path.join(folder, "**", "oto.ini"), recursive=True)):
            sub = os.path.relpath(os.path.dirname(oto), folder)
            for s in read_oto(oto):
                self.voices.setdefault(sub, []).append(len(self.syllables))
                self.syllables.append(s)
        self.cache = {}
        self.pitch = {}
        self.analysed = {}
        self.by_alias = {}
        for i, syl in enumerate(self.syllables):
            self.by_alias.setdefault(base_alias(syl.alias), []).append(i)

    def takes(self, i):
        """The syllable's other recordings: the same alias in every voice of the bank."""
        return self.by_alias[base_alias(self.syllables[i].alias)]

    def audio(self, path):
        if path not in self.cache:
            stored = None
            if self.disk:
                key = os.path.relpath(os.path.realpath(path), "/").replace(os.sep, "_")
                stored = os.path.join(self.disk, self.name, key + ".npy")
            if stored and os.path.exists(stored):
                x = np.load(stored).astype(np.float64)
            else:
                x = decode(path)
                if stored:
                    os.makedirs(os.path.dirname(stored), exist_ok=True)
                    np.save(stored + ".tmp.npy", x.astype(np.float32))
                    os.replace(stored + ".tmp.npy", stored)
            peak = np.max(np.abs(x)) if x.size else 0.0
            self.cache[path] = (x / peak * 0.5 if peak > 1e-4 else x).astype(np.float32)
        return self.cache[path]

    def region(self, i):
        return region(self.syllables[i], self.audio(self.syllables[i].path))

    def marks(self, i):
        if i not in self.analysed:
            self.analysed[i] = analyse(self.region(i)[0])
        return self.analysed[i]

    def sung_pitch(self, i):
        """The pitch the syllable was sung at (Hz; median over its voiced frames past the consonant), or None."""
        if i not in self.pitch:
            r = region(self.syllables[i], self.audio(self.syllables[i].path))
            f = None
            if r is not None:
                seg, cons = r[0], r[1]
                f0, voiced = voices.track_f0(seg[cons:])
                if voiced.sum() >= 6:
                    f = float(np.median(f0[voiced]))
            self.pitch[i] = f
        return self.pitch[i]


def hold_map(seg_len, cons, out_len, rng):
    """Input time (samples) per output sample: the consonant as recorded, the vowel held to
    fill out_len; beyond twice its length it moves back and forth over the vowel's middle
    (a steady stretch repeated rather than smeared)."""
    t = np.arange(out_len, dtype=np.float64)
    vowel = seg_len - cons
    if out_len <= cons or vowel <= 1:
        return np.minimum(t, seg_len - 1)
    rest = out_len - cons
    if rest <= 2 * vowel:
        return np.where(t < cons, t, cons + (t - cons) * vowel / rest)
    lo, hi = cons + 0.25 * vowel, cons + 0.8 * vowel  # the steady part
    span = hi - lo
    first = lo - cons  # reach the steady part at the recorded speed, then sway over it
    u = t - cons
    sway = np.abs(((u - first) / (0.9 * span)) % 2 - 1)  # 1 -> 0 -> 1 ...
    moving = lo + span * (1 - sway)
    return np.where(t < cons, t, np.where(u < first, t, moving))


def analyse(seg):
    """Pitch marks of a syllable (voices.pitch_marks): positions, periods, voiced flags."""
    f0, voiced = voices.track_f0(seg)
    return voices.pitch_marks(seg, f0, voiced)


def render_note(seg, cons, f_out, out_len, rng, marks=None):
    """One syllable sung for out_len samples on the pitch curve f_out (Hz per output sample)."""
    marks, periods, flags = marks or analyse(seg)
    t_in = hold_map(len(seg), cons, out_len, rng)
    return voices.psola(seg, marks, periods, flags, out_len, t_in, f_out)


@dataclass
class Note:
    onset: float  # seconds
    length: float  # seconds
    hz: float
    syllable: int


def melody(bank, rng, seconds, tempo, key_hz, scale, holds, voice=None):
    """Notes of a line: syllables of one voice of the bank on a random walk over the scale."""
    idx = bank.voices[voice] if voice else [i for v in bank.voices.values() for i in v]
    steps = voices.SCALES[scale]
    beat = 60.0 / tempo
    notes, t, degree = [], float(rng.uniform(0, beat)), int(rng.integers(0, len(steps)))
    while t < seconds:
        length = beat * float(rng.choice(holds))
        # About a fifth under the key to an octave over it: the range a voice sings a line in.
        degree = int(np.clip(degree + rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3]), -3, len(steps)))
        octave, step = divmod(degree, len(steps))
        notes.append(Note(t, length, key_hz * 2 ** ((12 * octave + steps[step]) / 12), int(rng.choice(idx))))
        t += length
        if rng.random() < 0.15:  # a breath between phrases
            t += beat * float(rng.choice([0.5, 1, 2]))
    return notes


def sing_notes(bank, notes, rng, style=voices.POP, max_shift=7.0):
    """The notes sung with the bank's own timing: (mono line, target pitch per sample).
    Each note's onset falls at its syllable's preutterance and it fades in over the
    previous one for its overlap; a note moves at most max_shift semitones from where its
    syllable was sung (further, another syllable of the bank is taken)."""
    total = int((notes[-1].onset + notes[-1].length + 1.0) * RATE)
    out = np.zeros(total + RATE)
    target = np.full(total + RATE, np.nan)
    vib_rate = rng.uniform(*style["vib_rate"])
    vib_depth = rng.uniform(*style["vib_depth"]) * (rng.random() < style["p_vib"])
    prev_hz, prev_end = None, -1.0
    for note in notes:
        i = note.syllable
        src = bank.sung_pitch(i)
        if src is None or abs(12 * np.log2(note.hz / src)) > max_shift:
            # The same syllable sung at another pitch (banks with several), else the nearest.
            takes = [(abs(12 * np.log2(note.hz / bank.sung_pitch(j))), j) for j in bank.takes(i) if bank.sung_pitch(j)]
            if not takes:
                continue
            i = min(takes)[1]
        r = bank.region(i)
        if r is None:
            continue
        seg, cons, pre, ovl = r
        start = int(note.onset * RATE) - pre
        if start < 0:
            continue
        out_len = pre + int(note.length * RATE)
        t = np.arange(out_len) / RATE
        t_note = t - pre / RATE  # time since the onset
        legato = prev_hz is not None and note.onset - prev_end < 0.05
        if legato:  # glide from the previous note
            glide = rng.uniform(0.04, 0.12)
            bend = 12 * np.log2(prev_hz / note.hz) * np.clip(1 - (t_note + 0.02) / glide, 0, 1)
        else:  # a scoop into the note
            bend = rng.uniform(-1.5, 0.3) * np.exp(-np.maximum(t_note, 0) / rng.uniform(0.03, 0.09))
        onset = np.clip((t_note - rng.uniform(*style["vib_onset"])) / 0.25, 0, 1)
        vib = vib_depth * onset * np.sin(2 * np.pi * vib_rate * t_note + rng.uniform(0, 6.3))
        drift = rng.normal(0, 0.08) * np.maximum(t_note, 0)
        f_out = note.hz * 2 ** ((bend + vib + drift) / 12)
        y = render_note(seg, cons, f_out, out_len, rng, bank.marks(i))
        # Fade in over the previous syllable, out over the last 30 ms.
        fade = np.ones(out_len)
        n_in = max(ovl, int(0.005 * RATE))
        fade[:n_in] = np.linspace(0, 1, n_in)
        n_out = min(int(0.03 * RATE), out_len // 4)
        fade[out_len - n_out:] *= np.linspace(1, 0, n_out)
        out[start:start + out_len] += y * fade
        target[start + pre:start + out_len] = f_out[pre:]
        prev_hz, prev_end = note.hz, note.onset + note.length
    return out[:total], target[:total]


def pick_bank(banks, rng):
    w = np.array([WEIGHTS.get(b.name, 1.0) for b in banks])
    return banks[int(rng.choice(len(banks), p=w / w.sum()))]


def make_line(banks, rng, seconds=10.0, melodies=None):
    """One produced vocal part (2 x n) from a bank: a lead with, at random, doubles and a
    harmony, through the speech-made lines' production."""
    bank = pick_bank(banks, rng)
    tempo = rng.uniform(70, 150)
    voice = sorted(bank.voices)[int(rng.integers(len(bank.voices)))]
    # The key near where this voice sings: the median pitch of a few of its syllables.
    probe = [bank.sung_pitch(int(j)) for j in rng.choice(bank.voices[voice], size=min(6, len(bank.voices[voice])),
                                                          replace=False)]
    probe = [p for p in probe if p]
    if not probe:
        return make_line(banks, rng, seconds, melodies)
    key = float(np.median(probe)) * 2 ** (rng.uniform(-5, 3) / 12)
    scale = str(rng.choice(list(voices.SCALES)))
    notes = melody(bank, rng, seconds, tempo, key, scale, voices.POP["holds"], voice)
    lead, _ = sing_notes(bank, notes, rng)
    if melodies is not None:
        melodies.append((bank.name, [(n.onset, n.length, n.hz, bank.syllables[n.syllable].alias) for n in notes]))
    n = len(lead)
    lead = voices.compress(voices.eq(lead, rng), rng)
    if rng.random() < 0.4:
        lead = voices.saturate(lead, rng)
    out = voices.pan(lead, rng.uniform(-0.12, 0.12))
    others = [v for v in bank.voices if v != voice]
    if rng.random() < 0.45:  # a double: the same melody and words again, other timing (another take if there is one)
        r2 = np.random.default_rng(int(rng.integers(1 << 30)))
        detune = 2 ** (r2.normal(0, 0.08) / 12)
        take = same_words(bank, notes, others[int(r2.integers(len(others)))]) if others else notes
        moved = [Note(max(0.0, x.onset + r2.normal(0, 0.015)), x.length, x.hz * detune, x.syllable) for x in take]
        dbl = fit(voices.eq(sing_notes(bank, moved, r2)[0], rng), n)
        side = rng.uniform(0.3, 0.9)
        g = 10 ** (rng.uniform(-9, -2) / 20)
        out = out + g * (voices.pan(dbl, side) + voices.pan(np.roll(dbl, int(rng.uniform(0.005, 0.02) * RATE)), -side)) / 2
    if rng.random() < 0.35:  # a backing harmony a third, fourth, fifth or octave off
        r3 = np.random.default_rng(int(rng.integers(1 << 30)))
        interval = float(rng.choice([3, 4, 5, 7, -5, 12, -12]))
        up = [Note(x.onset, x.length, x.hz * 2 ** (interval / 12), x.syllable) for x in notes]
        hv = fit(voices.eq(sing_notes(bank, up, r3, max_shift=12.0)[0], rng), n)
        out = out + 10 ** (rng.uniform(-14, -5) / 20) * voices.pan(hv, float(rng.choice([-1, 1])) * rng.uniform(0.3, 1.0))
    if rng.random() < 0.5:
        out = voices.delay(out, rng, tempo)
    ir = dev.reverb_ir(rng, float(rng.uniform(0.6, 2.8)), 2.5, float(rng.uniform(0.0, 0.04)))
    out = dev.add_reverb(out, ir, float(rng.uniform(-20, -6)))
    return (out / (np.max(np.abs(out)) + 1e-9) * 0.5).astype(np.float32), bank.name


def base_alias(alias):
    """An alias without the pitch suffix multi-pitch banks add ("a kaG3" -> "a ka")."""
    return alias.rstrip("ABCDEFG0123456789#").strip()


def same_words(bank, notes, voice):
    """The notes with each syllable taken from another voice of the bank where it has the same alias."""
    members = set(bank.voices[voice])
    out = []
    for x in notes:
        j = next((k for k in bank.takes(x.syllable) if k in members), x.syllable)
        out.append(Note(x.onset, x.length, x.hz, j))
    return out


def fit(x, n):
    return np.pad(x[:n], (0, max(0, n - len(x))))


def load_banks(root, names=None, cache=None):
    banks = []
    for folder in sorted(glob.glob(os.path.join(root, "*", ""))):
        name = os.path.basename(os.path.normpath(folder))
        if names and name not in names:
            continue
        bank = Bank(folder, cache)
        if bank.syllables:
            banks.append(bank)
    return banks


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("banks", nargs="?", default=DEFAULT_ROOT, help="folder of voicebank folders (default ../shared/train-singing)")
    ap.add_argument("out", help="folder for the shards")
    ap.add_argument("--seed", type=int, default=7701)
    ap.add_argument("--first", type=int, default=0, help="first shard")
    ap.add_argument("--count", type=int, default=12, help="shards to write")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--lines", type=int, default=voices.SHARD_LINES, help="lines per shard")
    ap.add_argument("--bank", action="append", help="only these banks (folder names)")
    ap.add_argument("--cache", help="folder for the decoded recordings (reused by later runs)")
    args = ap.parse_args()
    banks = load_banks(args.banks, args.bank, args.cache)
    if not banks:
        raise SystemExit(f"no voicebank with an oto.ini under {args.banks}")
    os.makedirs(args.out, exist_ok=True)
    for shard in range(args.first, args.first + args.count):
        path = os.path.join(args.out, f"lines-{args.seed}-{shard:03d}.npz")
        if os.path.exists(path):
            continue
        rng = np.random.default_rng([args.seed, shard])
        lines, used = {}, []
        for i in range(args.lines):
            melodies = []
            x, name = make_line(banks, rng, args.seconds, melodies)
            lines[f"line{i:02d}"] = x
            used.append({"bank": name, "notes": melodies[0][1] if melodies else []})
        np.savez(path + ".tmp.npz", **lines)
        os.replace(path + ".tmp.npz", path)
        with open(os.path.splitext(path)[0] + ".json", "w") as f:
            json.dump(used, f, indent=0, ensure_ascii=False)
        print(f"{os.path.basename(path)}: {sum(x.shape[1] for x in lines.values()) / RATE:.0f} s", flush=True)


if __name__ == "__main__":
    main()
