#!/usr/bin/python3
"""The LV2 and VST3 renders of one file, for the package test.

  lv2_vst3_renders.py make OUT.wav OUT.f32 SECONDS
      a stereo test song (a sung line over chords and drums) as 32-bit float WAV and as
      raw interleaved floats, the same samples in both
  lv2_vst3_renders.py compare VOCALS.wav LV2.f32 LATENCY PASSES
      the LV2 host's output (PASSES renders of the input in a row, each with LATENCY
      frames of lead-in) against the VST3 render's vocals stem (float WAV, latency
      removed): every pass must equal the stem bit for bit
  lv2_vst3_renders.py bypassed IN.f32 LV2.f32 LATENCY
      the LV2 host's output with the plug-in disabled (lv2:enabled 0) against the
      input: it must be the input delayed by LATENCY, bit for bit
"""
import struct
import sys

import numpy as np

RATE = 44100


def song(seconds):
    rng = np.random.default_rng(31)
    t = np.arange(int(seconds * RATE)) / RATE
    # A sung line: a harmonic voice with vibrato moving over a few notes.
    notes = 220.0 * 2 ** (np.array([0, 3, 5, 7, 5, 3, 0, -2]) / 12)
    f0 = notes[(t * 2).astype(int) % len(notes)] * (1 + 0.01 * np.sin(2 * np.pi * 5.5 * t))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    voice = sum(np.sin(k * phase) / k for k in range(1, 12)) * 0.25
    voice *= 0.5 + 0.5 * np.sin(np.pi * (t * 2 % 1)) ** 0.5
    # Chords and drums around it, panned apart.
    chord = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 138.6, 164.8)) * 0.08
    beat = (t * 4) % 1
    kick = np.sin(2 * np.pi * 55 * t) * np.exp(-beat * 30) * 0.5
    hat = rng.standard_normal(len(t)) * np.exp(-((t * 8) % 1) * 60) * 0.05
    left = voice + chord * 1.2 + kick + hat
    right = voice + chord * 0.8 + kick - hat
    return np.stack([left, right], axis=1).astype(np.float32)


def write_float_wav(path, frames):
    data = frames.astype('<f4').tobytes()
    fmt = struct.pack('<HHIIHH', 3, 2, RATE, RATE * 8, 8, 32)
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 4 + 8 + len(fmt) + 8 + len(data)) + b'WAVE')
        f.write(b'fmt ' + struct.pack('<I', len(fmt)) + fmt)
        f.write(b'data' + struct.pack('<I', len(data)) + data)


def read_float_wav(path):
    raw = open(path, 'rb').read()
    assert raw[:4] == b'RIFF' and raw[8:12] == b'WAVE', path
    pos, channels, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack('<I', raw[pos + 4:pos + 8])[0]
        body = raw[pos + 8:pos + 8 + size]
        if tag == b'fmt ':
            kind, channels, _, _, _, bits = struct.unpack('<HHIIHH', body[:16])
            if kind == 0xFFFE:
                kind = struct.unpack('<H', body[24:26])[0]
            assert kind == 3 and bits == 32, f'{path} is not 32-bit float'
        elif tag == b'data':
            data = np.frombuffer(body, '<f4')
        pos += 8 + size + (size & 1)
    return data.reshape(-1, channels)


def compare(vocals_path, lv2_path, latency, passes):
    vocals = read_float_wav(vocals_path)
    lv2 = np.fromfile(lv2_path, '<f4').reshape(-1, 2)
    frames = len(vocals)
    per_pass = len(lv2) // passes
    if per_pass < latency + frames:
        sys.exit(f'the LV2 output holds {per_pass} frames per render, fewer than {latency} + {frames}')
    if not np.any(vocals):
        sys.exit('the VST3 vocals stem is silent: nothing to compare')
    for p in range(passes):
        part = lv2[p * per_pass + latency:p * per_pass + latency + frames]
        differing = np.count_nonzero(part.view(np.uint32) != vocals.view(np.uint32))
        if differing:
            peak = float(np.max(np.abs(part.astype(np.float64) - vocals)))
            sys.exit(f'render {p + 1} of the LV2: {differing} of {vocals.size} samples differ from the VST3 '
                     f'render (largest difference {peak:.3g})')
    print(f'LV2 = VST3 bit for bit: {frames} frames x 2 channels, {passes} render(s), latency {latency}')


def bypassed(input_path, lv2_path, latency):
    source = np.fromfile(input_path, '<f4').reshape(-1, 2)
    lv2 = np.fromfile(lv2_path, '<f4').reshape(-1, 2)
    part = lv2[latency:latency + len(source)]
    if len(part) < len(source):
        sys.exit(f'the bypassed LV2 output holds {len(lv2)} frames, fewer than {latency} + {len(source)}')
    differing = np.count_nonzero(part.view(np.uint32) != source.view(np.uint32))
    if differing:
        sys.exit(f'bypassed, {differing} of {source.size} samples differ from the input delayed by {latency}')
    print(f'bypassed LV2 = input delayed by {latency} frames, bit for bit')


def main():
    if sys.argv[1] == 'make':
        frames = song(float(sys.argv[4]))
        write_float_wav(sys.argv[2], frames)
        frames.astype('<f4').tofile(sys.argv[3])
    elif sys.argv[1] == 'compare':
        compare(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == 'bypassed':
        bypassed(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
