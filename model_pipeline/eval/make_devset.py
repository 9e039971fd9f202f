#!/usr/bin/python3
"""Builds the separation development set: stereo 44.1 kHz mixes with exact stems.

Every clip is rendered from real recorded sounds shipped by Debian packages: the
General MIDI sound font of fluid-soundfont-gm (played by fluidsynth from MIDI files
written here) and the acoustic drum kits of hydrogen-drumkits. The lead vocal is a
sung line on the "Choir Aahs" or "Voice Oohs" patch with vibrato, scoops and
expression, near the centre, with a reverb of its own. Bass, kick and snare sit in
the centre as well, the other instruments are panned.

Per clip the folder <out>/<clip>/ holds mixture.wav, vocals.wav and
accompaniment.wav (32-bit float, mixture = vocals + accompaniment exactly, peak
below 0 dBFS). <out>/manifest.json records every source file with its package and
licence. The output is a function of --seed alone.

Usage: make_devset.py [OUT] [--seed N] [--clips N]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

from model_pipeline.contract import RATE
from model_pipeline.eval.wavio import read_wav, write_wav

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
DRUMKIT_DIR = "/usr/share/hydrogen/data/drumkits"

# Acoustic kits: regular expressions picking each piece's sample files.
KITS = {
    "ColomboAcousticDrumkit": {"kick": r"^bassdrum-", "snare": r"^snare-opaque-.*normal", "hat": r"^hihat-closed-",
                               "open": r"^hihat-open-", "ride": r"^crash20i__ride4", "crash": r"^crash16i__crash"},
    "The Black Pearl 1.0": {"kick": r"^PearlKick-", "snare": r"^PearlSnare-(Hard|Med|Soft)", "hat": r"^SabianHatClosed-",
                            "open": r"^SabianHatOpen-", "ride": r"^PaisteRide-", "crash": r"^SabianCrash-"},
    "ForzeeStereo": {"kick": r"^Kick-", "snare": r"^Snare-\d", "hat": r"^HiHatClosed-", "open": r"^HiHatOpen-",
                     "ride": r"^RideBow-", "crash": r"^Crash18-"},
    "Millo_MultiLayered2": {"kick": r"^bd_", "snare": r"^jsnare_", "hat": r"^hhclosed_", "open": r"^hhopen_",
                            "ride": r"^ride_", "crash": r"^crash_"},
}

GM_NAMES = {0: "Acoustic Grand Piano", 4: "Electric Piano 1", 5: "Electric Piano 2", 11: "Vibraphone",
            16: "Drawbar Organ", 18: "Rock Organ", 21: "Accordion", 24: "Acoustic Guitar (nylon)",
            25: "Acoustic Guitar (steel)", 27: "Electric Guitar (clean)", 29: "Overdriven Guitar",
            30: "Distortion Guitar", 32: "Acoustic Bass", 33: "Electric Bass (finger)", 34: "Electric Bass (pick)",
            35: "Fretless Bass", 36: "Slap Bass 1", 38: "Synth Bass 1", 48: "String Ensemble 1",
            49: "String Ensemble 2", 52: "Choir Aahs", 53: "Voice Oohs", 61: "Brass Section", 65: "Alto Sax",
            73: "Flute", 81: "Lead 2 (sawtooth)", 89: "Pad 2 (warm)", 90: "Pad 3 (polysynth)", 22: "Harmonica"}

# Styles: tempo range, swing, drum groove and the accompaniment parts
# (name, GM program, pattern, pan range in MIDI units, level in dB).
STYLES = {
    "pop": dict(tempo=(88, 118), swing=0.0, groove="rock8", parts=[
        ("piano", 0, "comp8", (40, 56), -3), ("guitar", 25, "strum", (76, 96), -6),
        ("strings", 48, "pad", (20, 36), -9), ("bass", 33, "bass8", (64, 64), -2)]),
    "rock": dict(tempo=(110, 140), swing=0.0, groove="rock8", parts=[
        ("guitar_l", 29, "power8", (8, 24), -3), ("guitar_r", 30, "power8", (104, 120), -4),
        ("organ", 18, "pad", (44, 54), -12), ("bass", 34, "bass8", (64, 64), -2)]),
    "funk": dict(tempo=(94, 112), swing=0.0, groove="funk16", parts=[
        ("epiano", 4, "stabs", (36, 48), -4), ("guitar", 27, "chop16", (90, 108), -6),
        ("bass", 36, "bassfunk", (64, 64), -2)]),
    "ballad": dict(tempo=(64, 80), swing=0.0, groove="half", parts=[
        ("piano", 0, "arp", (44, 60), -2), ("strings", 49, "pad", (80, 100), -8),
        ("bass", 35, "bass2", (64, 64), -3)]),
    "jazz": dict(tempo=(100, 150), swing=0.33, groove="swing", parts=[
        ("piano", 0, "comp_jazz", (36, 50), -4), ("vibes", 11, "arp", (84, 100), -8),
        ("bass", 32, "walk", (64, 64), -1)]),
    "folk": dict(tempo=(88, 120), swing=0.0, groove="light", parts=[
        ("guitar_steel", 25, "arp", (30, 44), -3), ("guitar_nylon", 24, "strum", (84, 100), -5),
        ("accordion", 21, "pad", (70, 90), -11), ("bass", 32, "bass2", (64, 64), -3)]),
    "synthpop": dict(tempo=(100, 126), swing=0.0, groove="four", parts=[
        ("pad", 89, "pad", (30, 44), -6), ("poly", 90, "stabs", (86, 100), -7),
        ("lead", 81, "counter", (20, 34), -11), ("bass", 38, "bass8", (64, 64), -2)]),
    "soul": dict(tempo=(70, 96), swing=0.2, groove="rock8", parts=[
        ("organ", 16, "pad", (30, 44), -8), ("epiano", 5, "comp8", (84, 96), -5),
        ("brass", 61, "stabs", (50, 76), -9), ("sax", 65, "counter", (96, 112), -12),
        ("bass", 33, "bass8", (64, 64), -2)]),
}
STYLE_ORDER = ["pop", "rock", "funk", "ballad", "jazz", "folk", "synthpop", "soul"]

MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
PROGRESSIONS = {"major": [[0, 4, 5, 3], [0, 5, 3, 4], [0, 3, 4, 3], [1, 4, 0, 0], [0, 2, 3, 4]],
                "minor": [[0, 5, 2, 6], [0, 3, 4, 0], [0, 6, 5, 4], [0, 3, 6, 2]]}


# ---------------------------------------------------------------------------- MIDI

def _vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, events, tempo):
    """events: list of (time in seconds, order, bytes). One track, 480 ticks per beat."""
    tpq = 480
    ticks_per_s = tpq * tempo / 60.0
    track = bytearray(b"\x00\xFF\x51\x03" + struct.pack(">I", int(round(60e6 / tempo)))[1:])
    last = 0
    for t, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
        tick = max(last, int(round(t * ticks_per_s)))
        track += _vlq(tick - last) + msg
        last = tick
    track += b"\x00\xFF\x2F\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, tpq))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def notes_to_events(notes, program, pan, ch=0):
    ev = [(0.0, 0, bytes([0xC0 | ch, program])), (0.0, 0, bytes([0xB0 | ch, 10, pan])),
          (0.0, 0, bytes([0xB0 | ch, 7, 100])), (0.0, 0, bytes([0xB0 | ch, 11, 127]))]
    for start, dur, pitch, vel in notes:
        ev.append((start, 2, bytes([0x90 | ch, pitch, vel])))
        ev.append((start + dur, 1, bytes([0x80 | ch, pitch, 0])))
    return ev


def render_midi(events, tempo, workdir, name, seconds):
    mid = os.path.join(workdir, name + ".mid")
    wav = os.path.join(workdir, name + ".wav")
    write_midi(mid, events, tempo)
    subprocess.run(["fluidsynth", "-q", "-n", "-i", "-R", "0", "-C", "0", "-g", "0.4", "-r", str(RATE),
                    "-O", "float", "-T", "wav", "-F", wav, SOUNDFONT, mid],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x, rate = read_wav(wav)
    assert rate == RATE, f"fluidsynth rendered at {rate} Hz"
    n = int(seconds * RATE)
    out = np.zeros((2, n))
    m = min(n, x.shape[1])
    out[:, :m] = x[:2, :m] if x.shape[0] >= 2 else np.repeat(x[:1, :m], 2, 0)
    return out


# ---------------------------------------------------------------------------- music

class Song:
    def __init__(self, rng, style):
        self.rng = rng
        self.style = style
        cfg = STYLES[style]
        self.tempo = int(rng.integers(cfg["tempo"][0], cfg["tempo"][1] + 1))
        self.swing = cfg["swing"]
        self.mode = "minor" if rng.random() < 0.4 else "major"
        self.key = int(rng.integers(0, 12))
        self.scale = MAJOR if self.mode == "major" else MINOR
        self.prog = list(PROGRESSIONS[self.mode][rng.integers(len(PROGRESSIONS[self.mode]))])
        self.beat = 60.0 / self.tempo

    def t(self, beats):
        """Seconds at a beat position, with swing on the off-eighths."""
        whole = np.floor(beats)
        frac = beats - whole
        if self.swing and abs(frac - 0.5) < 1e-6:
            frac = 0.5 + self.swing * 0.5
        return (whole + frac) * self.beat

    def chord(self, bar):
        deg = self.prog[bar % len(self.prog)]
        return [self.key + self.scale[(deg + k) % 7] + 12 * ((deg + k) // 7) for k in (0, 2, 4)]

    def degree_pitch(self, d):
        return self.key + 12 * (d // 7) + self.scale[d % 7]


def voicing(chord, low):
    out = []
    for p in chord:
        while p < low:
            p += 12
        while p >= low + 12:
            p -= 12
        out.append(p)
    return sorted(out)


def part_notes(song, pattern, bars, rng):
    n = []
    hum = lambda: float(rng.normal(0, 0.006))  # noqa: E731
    b = song.beat
    for bar in range(bars):
        ch = song.chord(bar)
        root = ch[0] % 12
        t0 = bar * 4
        if pattern == "pad":
            for p in voicing(ch, 55):
                n.append((song.t(t0), 4 * b * 0.98, p, int(rng.integers(60, 80))))
        elif pattern in ("comp8", "comp_jazz", "stabs"):
            hits = {"comp8": [0, 1, 1.5, 2, 3, 3.5], "comp_jazz": [0, 1.5, 2.5, 3.5],
                    "stabs": [0, 0.75, 1.5, 2.5, 3, 3.75]}[pattern]
            if pattern == "comp_jazz" and bar % 2:
                hits = [0.5, 2, 3.5]
            ln = 0.45 if pattern != "comp8" else 0.9
            for h in hits:
                for p in voicing(ch, 52) + ([voicing(ch, 64)[0]] if pattern == "comp8" else []):
                    n.append((song.t(t0 + h) + hum(), ln * b, p, int(rng.integers(55, 85))))
        elif pattern == "strum":
            for h in [0, 1, 1.5, 2.5, 3, 3.5]:
                for k, p in enumerate(voicing(ch, 48) + voicing(ch, 60)):
                    n.append((song.t(t0 + h) + 0.012 * k + hum(), 0.9 * b, p, int(rng.integers(50, 80))))
        elif pattern == "arp":
            seq = voicing(ch, 48) + voicing(ch, 60)
            order = [0, 2, 4, 3, 5, 4, 2, 1]
            for i, o in enumerate(order):
                n.append((song.t(t0 + 0.5 * i) + hum(), 1.2 * b, seq[o % len(seq)], int(rng.integers(50, 80))))
        elif pattern == "power8":
            p = 40 + (root - 4) % 12
            for i in range(8):
                for q in (p, p + 7, p + 12):
                    n.append((song.t(t0 + 0.5 * i) + hum(), 0.45 * b, q, int(rng.integers(70, 100))))
        elif pattern == "chop16":
            v = voicing(ch, 60)
            for i in range(16):
                if rng.random() < 0.6:
                    for p in v:
                        n.append((t0 * b + 0.25 * i * b + hum(), 0.12 * b, p, int(rng.integers(50, 90))))
        elif pattern == "bass8":
            p = 28 + (root - 4) % 12
            for i in range(8):
                q = p + (7 if i in (3, 7) and rng.random() < 0.5 else 0)
                n.append((song.t(t0 + 0.5 * i) + hum(), 0.45 * b, q, int(rng.integers(80, 105))))
        elif pattern == "bass2":
            p = 28 + (root - 4) % 12
            n.append((song.t(t0) + hum(), 1.9 * b, p, 95))
            n.append((song.t(t0 + 2) + hum(), 1.9 * b, p + (7 if rng.random() < 0.5 else 0), 85))
        elif pattern == "bassfunk":
            p = 28 + (root - 4) % 12
            for h, d in [(0, 0.5), (0.75, 0.25), (1.5, 0.25), (2, 0.5), (2.75, 0.25), (3.25, 0.25), (3.5, 0.5)]:
                q = p + (12 if rng.random() < 0.3 else 0)
                n.append((t0 * b + h * b + hum(), d * b * 0.9, q, int(rng.integers(85, 115))))
        elif pattern == "walk":
            p = 28 + (root - 4) % 12
            nxt = 28 + (song.chord(bar + 1)[0] % 12 - 4) % 12
            for i, q in enumerate([p, p + 4 if song.mode == "major" else p + 3, p + 7, nxt + 1]):
                n.append((song.t(t0 + i) + hum(), 0.9 * b, q, int(rng.integers(80, 100))))
        elif pattern == "counter":
            if bar % 2 == 1:
                d0 = int(rng.integers(7, 12))
                for i, h in enumerate([2, 2.5, 3, 3.5]):
                    n.append((song.t(t0 + h) + hum(), 0.45 * b, song.degree_pitch(d0 + [0, 1, 2, -1][i]) + 60 - 12,
                              int(rng.integers(60, 90))))
    return n


def melody(song, bars, rng, low, high):
    """A sung line: 2-bar phrases with breaths, motif reuse, chord tones on strong beats."""
    deg_lo = next(d for d in range(-14, 40) if song.degree_pitch(d) + 48 >= low)
    deg_hi = max(d for d in range(-14, 40) if song.degree_pitch(d) + 48 <= high)
    cur = (deg_lo + deg_hi) // 2
    durs = [0.5, 1, 1, 1.5, 2] if song.tempo < 100 else [0.5, 1, 1, 1.5, 2, 2, 3]
    notes = []
    motif = None
    start_bar = 1 if rng.random() < 0.7 else 2
    for phrase in range(start_bar, bars - 1, 2):
        if rng.random() < 0.15:
            continue  # an instrumental gap
        if motif is None or rng.random() < 0.4:
            rhythm, pos = [], 0.0
            while pos < 7.0:
                d = float(rng.choice(durs))
                rhythm.append((pos, min(d, 7.5 - pos)))
                pos += d
            motif = rhythm
        for pos, d in motif:
            beat = phrase * 4 + pos
            bar = int(beat // 4)
            strong = abs(pos % 2) < 1e-6
            step = int(rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3]))
            cur = int(np.clip(cur + step, deg_lo, deg_hi))
            if strong:
                chord_pcs = {p % 12 for p in song.chord(bar)}
                for off in (0, 1, -1, 2, -2):
                    c = int(np.clip(cur + off, deg_lo, deg_hi))
                    if (song.degree_pitch(c) + 48) % 12 in chord_pcs:
                        cur = c
                        break
            notes.append((song.t(beat), d * song.beat * 0.95, song.degree_pitch(cur) + 48,
                          int(rng.integers(85, 115))))
    return notes


def vocal_events(notes, program, pan, rng):
    """Note events plus pitch-bend vibrato, onset scoops and expression swells (range +-2 semitones)."""
    ev = notes_to_events(notes, program, pan)
    rate = float(rng.uniform(4.8, 6.3))
    depth = float(rng.uniform(25, 55))  # cents
    step = 0.012
    for start, dur, _, _ in notes:
        scoop = float(rng.uniform(-90, -20)) if rng.random() < 0.5 else 0.0
        onset_delay = float(rng.uniform(0.12, 0.3))
        phase = float(rng.uniform(0, 2 * np.pi))
        for t in np.arange(0.0, dur, step):
            ramp = np.clip((t - onset_delay) / 0.25, 0.0, 1.0)
            cents = depth * ramp * np.sin(2 * np.pi * rate * t + phase) + scoop * np.exp(-t / 0.05)
            cents += 6.0 * np.sin(2 * np.pi * 0.7 * t + phase)  # slow pitch drift
            v = int(np.clip(8192 + cents / 200.0 * 8192, 0, 16383))
            ev.append((start + t, 3, bytes([0xE0, v & 0x7F, v >> 7])))
            expr = int(np.clip(95 + 25 * np.sin(np.pi * min(t / max(dur, 0.1), 1.0)), 0, 127))
            ev.append((start + t, 3, bytes([0xB0, 11, expr])))
    return ev


# ---------------------------------------------------------------------------- drums

class DrumKit:
    def __init__(self, name, workdir):
        self.name = name
        self.dir = os.path.join(DRUMKIT_DIR, name)
        self.samples, self.files = {}, []
        files = sorted(os.listdir(self.dir))
        for piece, pat in KITS[name].items():
            chosen = [f for f in files if re.search(pat, f)]
            assert chosen, f"{name}: no samples for {piece}"
            self.samples[piece] = []
            for f in chosen:
                tmp = os.path.join(workdir, hashlib.sha1((name + f).encode()).hexdigest() + ".wav")
                subprocess.run(["sox", os.path.join(self.dir, f), "-b", "32", "-e", "floating-point", "-r",
                                str(RATE), tmp], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                x, _ = read_wav(tmp)
                x = x[:2] if x.shape[0] >= 2 else np.repeat(x, 2, 0)
                x = x / (np.max(np.abs(x)) + 1e-9)
                self.samples[piece].append(x)
                self.files.append(os.path.join(self.dir, f))


def drum_track(song, kit, bars, seconds, groove, rng):
    n = int(seconds * RATE)
    out = {p: np.zeros((2, n)) for p in ("kick", "snare", "cymbals")}
    pans = {"hat": float(rng.uniform(0.25, 0.45)), "open": 0.3, "ride": -float(rng.uniform(0.3, 0.5)),
            "crash": float(rng.uniform(-0.4, 0.4))}

    def hit(piece, beat, vel):
        s = kit.samples[piece][int(rng.integers(len(kit.samples[piece])))]
        pos = int((song.t(beat) + rng.normal(0, 0.004)) * RATE)
        if pos < 0 or pos >= n:
            return
        m = min(s.shape[1], n - pos)
        g = (vel / 127.0) ** 1.5
        if piece in ("kick", "snare"):
            out[piece][:, pos:pos + m] += g * s[:, :m]
        else:
            p = pans[piece]
            gl, gr = np.cos((p + 1) * np.pi / 4), np.sin((p + 1) * np.pi / 4)
            out["cymbals"][0, pos:pos + m] += g * gl * s[0, :m]
            out["cymbals"][1, pos:pos + m] += g * gr * s[1, :m]

    for bar in range(bars):
        t0 = bar * 4
        if bar % 8 == 0:
            hit("crash", t0, 100)
        if groove == "rock8":
            for i in range(8):
                hit("hat", t0 + 0.5 * i, 70 if i % 2 else 95)
            for k in (0, 2.5 if rng.random() < 0.5 else 2):
                hit("kick", t0 + k, 110)
            for s in (1, 3):
                hit("snare", t0 + s, 110)
        elif groove == "funk16":
            for i in range(16):
                hit("hat", t0 + 0.25 * i, 85 if i % 4 == 0 else 55)
            for k in (0, 0.75, 2.5):
                hit("kick", t0 + k, 110)
            for s in (1, 3):
                hit("snare", t0 + s, 115)
            hit("snare", t0 + 3.75, 50)
        elif groove == "half":
            for i in range(8):
                hit("hat", t0 + 0.5 * i, 55)
            hit("kick", t0, 95)
            hit("snare", t0 + 2, 90)
        elif groove == "swing":
            for h in (0, 1, 1.5, 2, 3, 3.5):
                hit("ride", t0 + h, 80)
            for h in (1, 3):
                hit("hat", t0 + h, 60)
            hit("kick", t0, 60)
            if rng.random() < 0.5:
                hit("snare", t0 + 2.5, 50)
        elif groove == "light":
            for i in range(8):
                hit("hat", t0 + 0.5 * i, 50)
            hit("kick", t0, 85)
            hit("kick", t0 + 2, 75)
            hit("snare", t0 + 1, 70)
            hit("snare", t0 + 3, 70)
        elif groove == "four":
            for i in range(4):
                hit("kick", t0 + i, 115)
                hit("open" if rng.random() < 0.3 else "hat", t0 + i + 0.5, 85)
            for s in (1, 3):
                hit("snare", t0 + s, 105)
    return out


# ---------------------------------------------------------------------------- mixing

def reverb_ir(rng, rt60, seconds, predelay):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    env = np.exp(-6.91 * t / rt60)
    ir = np.zeros((2, n + int(predelay * RATE)))
    for c in range(2):
        noise = rng.normal(0, 1, n)
        # Damping: high frequencies die faster, as in a real room.
        spec = np.fft.rfft(noise * env)
        f = np.fft.rfftfreq(n, 1 / RATE)
        spec *= 1.0 / np.sqrt(1.0 + (f / 6000.0) ** 2)
        ir[c, int(predelay * RATE):] = np.fft.irfft(spec, n)
    return ir / np.sqrt(np.sum(ir ** 2) / 2)


def convolve(x, ir):
    n = x.shape[1] + ir.shape[1] - 1
    nf = 1 << int(np.ceil(np.log2(n)))
    X = np.fft.rfft(x, nf, axis=1)
    H = np.fft.rfft(ir, nf, axis=1)
    return np.fft.irfft(X * H, nf, axis=1)[:, :x.shape[1]]


def add_reverb(dry, ir, wet_db):
    wet = convolve(dry.mean(axis=0, keepdims=True).repeat(2, 0), ir)
    e_dry, e_wet = np.sum(dry ** 2), np.sum(wet ** 2)
    if e_wet <= 0:
        return dry
    return dry + wet * np.sqrt(e_dry / e_wet) * 10 ** (wet_db / 20)


def rms(x):
    return np.sqrt(np.mean(x ** 2) + 1e-20)


def make_clip(index, seed, workdir, kits):
    rng = np.random.default_rng([seed, index])
    style = STYLE_ORDER[(index + seed) % len(STYLE_ORDER)]
    song = Song(rng, style)
    seconds = float(rng.uniform(20.0, 30.0))
    bars = int(np.ceil(seconds / (4 * song.beat))) + 1
    cfg = STYLES[style]
    info = {"style": style, "tempo": song.tempo, "key": song.key, "mode": song.mode, "progression": song.prog,
            "seconds": round(seconds, 3), "parts": []}

    # Lead vocal.
    female = bool(rng.random() < 0.5)
    low, high = (57, 76) if female else (47, 67)
    vprog = int(rng.choice([52, 53]))
    vpan = int(rng.integers(58, 71))
    vnotes = melody(song, bars, rng, low, high)
    vocal = render_midi(vocal_events(vnotes, vprog, 64, rng), song.tempo, workdir, f"c{index}_vocal", seconds)
    # One singer, one microphone: the patch's stereo ensemble is folded to mono and panned.
    p = (vpan - 64) / 64.0
    vocal = vocal.mean(axis=0) * np.array([[np.cos((p + 1) * np.pi / 4)], [np.sin((p + 1) * np.pi / 4)]])
    vocal = add_reverb(vocal, reverb_ir(rng, float(rng.uniform(1.2, 2.4)), 2.5, float(rng.uniform(0.02, 0.06))),
                       float(rng.uniform(-14, -8)))
    info["parts"].append({"name": "lead vocal", "program": vprog, "instrument": GM_NAMES[vprog], "pan": vpan,
                          "register": "female" if female else "male", "stem": "vocals"})

    # Instruments.
    stems = []
    for name, prog, pattern, (p0, p1), level in cfg["parts"]:
        pan = int(rng.integers(p0, p1 + 1))
        x = render_midi(notes_to_events(part_notes(song, pattern, bars, rng), prog, pan), song.tempo, workdir,
                        f"c{index}_{name}", seconds)
        if rms(x) < 1e-6:
            continue
        level = level + float(rng.uniform(-2, 2))
        stems.append(x / rms(x) * 10 ** (level / 20))
        info["parts"].append({"name": name, "program": prog, "instrument": GM_NAMES[prog], "pan": pan,
                              "level_db": round(level, 2), "stem": "accompaniment"})
    kit_name = sorted(kits)[int(rng.integers(len(kits)))]
    drums = drum_track(song, kits[kit_name], bars, seconds, cfg["groove"], rng)
    for piece, level in (("kick", -3), ("snare", -5), ("cymbals", -11)):
        if rms(drums[piece]) > 1e-6:
            level = level + float(rng.uniform(-2, 2))
            stems.append(drums[piece] / rms(drums[piece]) * 10 ** (level / 20))
            info["parts"].append({"name": piece, "drumkit": kit_name, "level_db": round(level, 2),
                                  "stem": "accompaniment"})
    acc = add_reverb(np.sum(stems, axis=0), reverb_ir(rng, float(rng.uniform(0.8, 1.6)), 2.0, 0.015),
                     float(rng.uniform(-20, -14)))

    # Vocal-to-accompaniment ratio as in produced music: the voice sits a few dB under the band.
    vat = float(rng.uniform(-5.0, -1.0))
    vocal = vocal / rms(vocal) * rms(acc) * 10 ** (vat / 20)
    info["vocal_to_accompaniment_db"] = round(vat, 2)

    # Short fade at both ends so that the cut makes no click.
    fade = np.ones(vocal.shape[1])
    k = int(0.02 * RATE)
    fade[:k] = np.linspace(0, 1, k)
    k = int(0.5 * RATE)
    fade[-k:] = np.linspace(1, 0, k)
    vocal, acc = vocal * fade, acc * fade
    peak = np.max(np.abs(vocal + acc))
    g = 10 ** (-1.0 / 20) / peak
    v32 = (vocal * g).astype(np.float32)
    a32 = (acc * g).astype(np.float32)
    m32 = v32 + a32  # float32 sum, so the written mixture equals the written stems' sum exactly
    return m32, v32, a32, info, kit_name


def licence_of_kit(kit):
    text = open("/usr/share/doc/hydrogen-drumkits/copyright", encoding="utf-8").read()
    key = kit.replace(" ", "?")
    for stanza in text.split("\n\n"):
        if key + ".h2drumkit" in stanza or kit + ".h2drumkit" in stanza:
            lic = re.search(r"^License: *(.+)$", stanza, re.M)
            cop = re.search(r"^Copyright: *(.+)$", stanza, re.M)
            return {"license": lic.group(1).strip() if lic else "see copyright file",
                    "copyright": cop.group(1).strip() if cop else ""}
    return {"license": "see /usr/share/doc/hydrogen-drumkits/copyright", "copyright": ""}


def package_version(pkg):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True).stdout


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", nargs="?", default=os.path.join(here, "..", "..", "build", "eval", "devset"))
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--clips", type=int, default=12)
    args = ap.parse_args()
    for tool in ("fluidsynth", "sox"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/bootstrap.sh")
    for path in (SOUNDFONT, DRUMKIT_DIR):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: run scripts/bootstrap.sh")
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    manifest = {"seed": args.seed, "sample_rate": RATE, "split": "even clip index = tuning, odd = held-out",
                "sources": [], "clips": []}
    with tempfile.TemporaryDirectory() as work:
        kits = {k: DrumKit(k, work) for k in KITS}
        manifest["sources"].append({"file": SOUNDFONT, "package": "fluid-soundfont-gm",
                                    "version": package_version("fluid-soundfont-gm"), "license": "MIT",
                                    "copyright": "2000-2002, 2008 Frank Wen; 2008 Toby Smithe",
                                    "licence_text": "/usr/share/doc/fluid-soundfont-gm/copyright"})
        for k, kit in kits.items():
            lic = licence_of_kit(k)
            for f in kit.files:
                manifest["sources"].append({"file": f, "package": "hydrogen-drumkits",
                                            "version": package_version("hydrogen-drumkits"), **lic,
                                            "licence_text": "/usr/share/doc/hydrogen-drumkits/copyright"})
        for i in range(args.clips):
            m, v, a, info, _ = make_clip(i, args.seed, work, kits)
            name = f"clip{i:02d}_{info['style']}"
            d = os.path.join(out, name)
            os.makedirs(d, exist_ok=True)
            write_wav(os.path.join(d, "mixture.wav"), m, RATE)
            write_wav(os.path.join(d, "vocals.wav"), v, RATE)
            write_wav(os.path.join(d, "accompaniment.wav"), a, RATE)
            info.update({"name": name, "index": i, "half": "tuning" if i % 2 == 0 else "heldout"})
            manifest["clips"].append(info)
            print(f"{name}: {info['seconds']:.1f} s, {info['tempo']} bpm, key {info['key']} {info['mode']}",
                  flush=True)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
