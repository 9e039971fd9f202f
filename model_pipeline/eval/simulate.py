#!/usr/bin/python3
"""Numpy replica of the separation engine at 44.1 kHz, for trying models without the plug-in.

It follows the engine's numbers: a mirrored lead-in of 4096 samples, segments cut
from the model-rate queue (at most 265216 samples, then 263168, whole hops, the last
4096 samples kept for the next segment), periodic Blackman frames of 4096 with hop
1024, the rolling 256-frame model window with the newest frame held back one call,
overlap-add normalised by the summed squared window, the first 4096 output samples
dropped, and the instrumental as mixture minus vocals.

`chunk` is how many input samples arrive per worker cycle: 61440 is the real-time
case (about 60 new frames per model call), a large value the backed-up case (253).

Usage: simulate.py DEVSET MODEL.onnx OUTDIR [--chunk N]
writes OUTDIR/<clip>/vocals.wav and accompaniment.wav for score.py.
"""
import argparse
import os

import numpy as np

from model_pipeline.contract import BINS, FRAMES, HOP, N_FFT
from model_pipeline.eval.wavio import write_wav


def blackman():
    # The engine computes it in single precision; float32 arithmetic keeps the same values.
    s = np.float32(6.283185307179586 / float(np.float32(N_FFT)))
    x = np.arange(N_FFT, dtype=np.float32)
    return (np.float32(0.42) - np.cos(x * s) * np.float32(0.5)) + np.cos(x * (s + s)) * np.float32(0.08)


WINDOW = blackman()


class PreProcessor:
    def __init__(self, model):
        self.model = model
        self.input = np.zeros((4, FRAMES, BINS), dtype=np.float32)
        self.reserved = 0
        self.first_call = True
        self.calls = 0

    def segment_length(self):
        return (FRAMES - self.reserved - 1) * HOP + N_FFT

    def put(self, x, final):
        n = x.shape[1]
        a = 0 if n < N_FFT else (n - N_FFT) // HOP + 1
        if a:
            self.input[:, :FRAMES - a] = self.input[:, a:].copy()
            self.input[:, FRAMES - a:] = 0
            starts = n - N_FFT - HOP * np.arange(a)[::-1]  # oldest first
            idx = starts[:, None] + np.arange(N_FFT)[None, :]
            frames = x[:, idx].astype(np.float32) * WINDOW  # 2 x a x 4096
            spec = np.fft.rfft(frames.astype(np.float64), axis=-1)[..., :BINS]
            self.input[0::2, FRAMES - a:] = spec.real.astype(np.float32)
            self.input[1::2, FRAMES - a:] = spec.imag.astype(np.float32)
        out = np.asarray(self.model(self.input[None].copy()), dtype=np.float32).reshape(4, FRAMES, BINS)
        self.calls += 1
        f, l = FRAMES - a, FRAMES
        self.reserved = 2
        if not final:
            l = FRAMES - 1
        if self.first_call:
            self.first_call = False
        else:
            f = FRAMES - a - 1
        return out[:, f:l] if f < l else out[:, :0]


def overlap_add(frames):
    """frames: 4 x K x 2048 model-layout vocal spectra in time order -> 2 x K*HOP samples.

    Frame k's output is samples [k*HOP, (k+1)*HOP) normalised by the squared windows
    of frames up to k, as the streaming post-processor emits them."""
    k = frames.shape[1]
    spec = np.zeros((2, k, BINS + 1), dtype=np.complex128)
    spec[:, :, :BINS] = frames[0::2].astype(np.float64) + 1j * frames[1::2].astype(np.float64)
    spec[:, :, 0] = frames[0::2, :, 0]
    spec[:, :, BINS] = frames[1::2, :, 0]  # the packed layout reads bin 0's imaginary slot as Nyquist
    x = np.fft.irfft(spec, n=N_FFT, axis=-1) * WINDOW.astype(np.float64)
    total = (k + 3) * HOP
    acc = np.zeros((2, total))
    wsum = np.zeros(total)
    w2 = WINDOW.astype(np.float64) ** 2
    for i in range(k):
        acc[:, i * HOP:i * HOP + N_FFT] += x[:, i]
    for i in range(k):
        wsum[i * HOP:i * HOP + N_FFT] += w2
    # Position p is emitted with frame p // HOP, when every frame starting at or before it was added.
    y = acc[:, :k * HOP]
    d = wsum[:k * HOP].copy()
    for j in range(min(3, k)):  # the first three hops see fewer windows at emission time
        part = np.zeros(HOP)
        for i in range(j + 1):
            part += w2[(j - i) * HOP:(j - i + 1) * HOP]
        d[j * HOP:(j + 1) * HOP] = part
    return np.where(d > 1.1754944e-38, y / np.where(d > 1.1754944e-38, d, 1.0), y)


def run_engine(mix, model, chunk=61440):
    """mix: 2 x N float array at 44.1 kHz. Returns (vocals, instrumental, model calls), both 2 x N."""
    n_in = mix.shape[1]
    # Flush the tail with silence up to a whole number of hops: a final segment whose length
    # is not whole hops would be framed off the hop grid by the engine.
    tail = 2 * N_FFT + (-n_in) % HOP
    x = np.concatenate([mix.astype(np.float32), np.zeros((2, tail), np.float32)], axis=1)
    pre = PreProcessor(model)
    fifo = np.zeros((2, 0), np.float32)
    pos, pad_first, first_segment = 0, True, True
    emitted, segments = [], []
    while True:
        c = x[:, pos:pos + chunk]
        pos += c.shape[1]
        input_done = pos >= x.shape[1]
        if c.shape[1]:
            if pad_first:
                c = np.concatenate([c[:, N_FFT:0:-1], c], axis=1)
                pad_first = False
            fifo = np.concatenate([fifo, c], axis=1)
            if not input_done and fifo.shape[1] < 2 * N_FFT:
                continue
        seg_len = pre.segment_length()
        if input_done and fifo.shape[1] <= seg_len:
            seg, fifo, last = fifo, fifo[:, :0], True
        else:
            fill = fifo.shape[1]
            n = min(seg_len - (N_FFT if first_segment else 0), fill - fill % HOP)
            seg, fifo = fifo[:, :n], fifo[:, n - N_FFT:]
            last = False
        out = pre.put(seg if first_segment else seg[:, HOP:], last)
        first_segment = False
        emitted.append(out)
        segments.append(seg)
        if last:
            break
    frames = np.concatenate(emitted, axis=1)
    voc = overlap_add(frames)[:, N_FFT:]  # drop the mirrored lead-in's block
    n = min(n_in, voc.shape[1])
    vocals = np.zeros((2, n_in))
    vocals[:, :n] = voc[:, :n]
    return vocals, mix.astype(np.float64) - vocals, pre.calls


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("devset")
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--chunk", type=int, default=61440)
    args = ap.parse_args()
    from model_pipeline.eval.onnx_numpy import load_model
    from model_pipeline.eval.score import load_devset
    model = load_model(args.model)
    for clip in load_devset(args.devset):
        v, a, calls = run_engine(clip["mixture"], model, args.chunk)
        d = os.path.join(args.out, clip["name"])
        os.makedirs(d, exist_ok=True)
        write_wav(os.path.join(d, "vocals.wav"), v, clip["rate"])
        write_wav(os.path.join(d, "accompaniment.wav"), a, clip["rate"])
        print(f"{clip['name']}: {calls} model calls", flush=True)


if __name__ == "__main__":
    main()
