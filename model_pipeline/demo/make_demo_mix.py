#!/usr/bin/python3
"""Writes a short synthetic song to try the separation on: a sung-like voice in the
centre over bass, drums and chords. Same bytes on every run.

    make_demo_mix.py OUTPUT.wav [SECONDS]

The voice is a harmonic tone with vibrato whose harmonics are shaped by vowel
formants; it is identical in both channels (centred), as lead vocals usually are.
Bass and kick are centred too, the chords are spread wide left and right, the
hi-hat sits left and the snare slightly right. 44.1 kHz, 16-bit stereo.
"""

import sys
import wave

import numpy as np

RATE = 44100
TEMPO = 96.0
BEAT = 60.0 / TEMPO

# (F1, F2, F3) in Hz and their bandwidths, roughly a sung /a/, /e/, /i/, /o/, /u/.
VOWELS = {
    "a": (800, 1150, 2900),
    "e": (400, 1700, 2600),
    "i": (300, 2200, 3000),
    "o": (450, 800, 2830),
    "u": (325, 700, 2530),
}
BANDWIDTHS = (80.0, 90.0, 120.0)

# The tune: (MIDI note, beats, vowel); None is a rest.
MELODY = [
    (64, 1, "a"), (67, 1, "e"), (69, 2, "a"), (67, 1, "o"), (64, 1, "u"), (62, 2, "o"),
    (None, 1, "a"), (60, 1, "i"), (62, 1, "e"), (64, 2, "a"), (67, 2, "o"), (None, 1, "a"),
    (69, 1, "a"), (72, 2, "e"), (71, 1, "i"), (69, 1, "a"), (67, 2, "o"), (64, 2, "u"),
    (None, 1, "a"), (62, 1, "e"), (64, 1, "a"), (67, 3, "o"), (64, 3, "a"),
]
CHORDS = [(45, [57, 60, 64]), (41, [53, 57, 60]), (36, [55, 60, 64]), (43, [55, 59, 62])]


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def envelope(n, attack, release):
    env = np.ones(n)
    a = min(n, int(attack * RATE))
    r = min(n - a, int(release * RATE))
    if a > 0:
        env[:a] = np.linspace(0.0, 1.0, a)
    if r > 0:
        env[n - r:] *= np.linspace(1.0, 0.0, r)
    return env


def formant_gain(freqs, vowel):
    gain = np.full_like(freqs, 0.02)
    for centre, bandwidth in zip(VOWELS[vowel], BANDWIDTHS):
        gain += 1.0 / (1.0 + ((freqs - centre) / bandwidth) ** 2)
    return gain


def voice(length):
    out = np.zeros(length)
    position = 0.0
    t = np.arange(length) / RATE
    while position * BEAT < length / RATE:
        for note, beats, vowel in MELODY:
            start = int(position * BEAT * RATE)
            n = int(beats * BEAT * RATE)
            position += beats
            if start >= length:
                break
            n = min(n, length - start)
            if note is None:
                continue
            local = t[:n]
            vibrato_depth = 0.015 * np.clip(local / 0.3, 0.0, 1.0)   # vibrato grows in
            f0 = midi_hz(note) * (1.0 + vibrato_depth * np.sin(2 * np.pi * 5.5 * local))
            phase = 2 * np.pi * np.cumsum(f0) / RATE
            tone = np.zeros(n)
            for h in range(1, 30):
                if midi_hz(note) * h > 8000:
                    break
                amp = formant_gain(f0 * h, vowel) / h ** 0.7
                tone += amp * np.sin(h * phase)
            breath = np.random.default_rng(note).standard_normal(n) * 0.01
            out[start:start + n] += (tone + breath) * envelope(n, 0.04, 0.08)
    return out / np.max(np.abs(out))


def bass_and_chords(length):
    left = np.zeros(length)
    right = np.zeros(length)
    centre = np.zeros(length)
    bar = int(4 * BEAT * RATE)
    t = np.arange(bar) / RATE
    for i, start in enumerate(range(0, length, bar)):
        n = min(bar, length - start)
        root, chord = CHORDS[i % len(CHORDS)]
        f = midi_hz(root)
        b = (np.sin(2 * np.pi * f * t[:n]) + 0.3 * np.sin(4 * np.pi * f * t[:n]))
        for beat in range(4):                                     # one bass note per beat
            s = int(beat * BEAT * RATE)
            e = min(n, int((beat + 1) * BEAT * RATE))
            if s < n:
                b[s:e] *= envelope(e - s, 0.01, 0.05) * np.exp(-np.arange(e - s) / RATE * 2.0)
        centre[start:start + n] += 0.35 * b
        for k, note in enumerate(chord):                          # detuned saw-ish pad
            pad = np.zeros(n)
            for detune in (-0.004, 0.004):
                fk = midi_hz(note) * (1.0 + detune)
                for h in range(1, 8):
                    pad += np.sin(2 * np.pi * fk * h * t[:n] + k) / h
            pad *= envelope(n, 0.3, 0.3) * 0.05
            pan = (k - 1) * 0.8                                   # -0.8 .. +0.8
            left[start:start + n] += pad * (1.0 - pan) / 2 * 2
            right[start:start + n] += pad * (1.0 + pan) / 2 * 2
    return left, right, centre


def drums(length):
    rng = np.random.default_rng(2024)
    left = np.zeros(length)
    right = np.zeros(length)
    centre = np.zeros(length)
    step = int(BEAT * RATE / 2)                                   # eighth notes
    for i, start in enumerate(range(0, length, step)):
        n = min(step, length - start)
        t = np.arange(n) / RATE
        if i % 4 == 0:                                            # kick on 1 and 3
            sweep = 2 * np.pi * (50 * t + 60 * (1 - np.exp(-t * 30)) / 30)
            centre[start:start + n] += 0.8 * np.sin(sweep) * np.exp(-t * 12)
        if i % 4 == 2:                                            # snare on 2 and 4
            snare = rng.standard_normal(n) * np.exp(-t * 18) * 0.3
            left[start:start + n] += 0.35 * snare
            right[start:start + n] += 0.65 * snare
        hat = np.diff(rng.standard_normal(n + 1)) * np.exp(-t * 60) * 0.08
        left[start:start + n] += 0.85 * hat
        right[start:start + n] += 0.15 * hat
    return left, right, centre


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_demo_mix.py OUTPUT.wav [SECONDS]")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    length = int(seconds * RATE)

    v = 0.45 * voice(length)
    cl, cr, cc = bass_and_chords(length)
    dl, dr, dc = drums(length)
    left = v + cl + dl + cc + dc
    right = v + cr + dr + cc + dc
    fade = envelope(length, 0.01, 1.0)
    mix = np.stack([left * fade, right * fade], axis=1)
    mix *= 0.89 / np.max(np.abs(mix))                            # -1 dBFS peak

    pcm = np.round(mix * 32767.0).astype("<i2")
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


if __name__ == "__main__":
    main()
