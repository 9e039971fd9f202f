#!/usr/bin/python3
"""Trains the separation network (net.py) on the mixes of make_trainset.py.

Each step takes BATCH random excerpts of CROP frames: the engine's framing (periodic
Blackman window of 4096 samples, hop 1024, bins below 1024 used), with augmentation
on the fly (channel swap, level, and in a third of the excerpts the vocals of one
clip over the accompaniment of another). The crop's last frame plays the role of the
model window's newest frame: the engine emits the ~60 frames before it, so those
frames weigh most in the loss.

Loss: the error energy of the vocal spectrogram (mask times mixture against the true
vocals; the instrumental's error is the same signal with the opposite sign) over the
mixture's energy, in dB, averaged over the batch: a per-excerpt SDR.

Writes OUT/curve.csv (step, seconds, learning rate, mean loss of the last LOG steps)
and OUT/step_NNNNN.pt checkpoints. A number written into OUT/threads changes the
torch thread count of a running training.

Usage: train.py DATA OUT [--steps N] [--seed N] [--threads N]
"""
import argparse
import glob
import math
import os
import time

import numpy as np
import torch

from tools.contract import HOP, N_FFT
from tools.train import net

CROP = 128
EMITTED = 68  # frames before the newest that the engine emits (60 per call) plus a margin
BATCH = 16
LOG = 25


def blackman():
    s = np.float32(6.283185307179586 / float(np.float32(N_FFT)))
    x = np.arange(N_FFT, dtype=np.float32)
    return (np.float32(0.42) - np.cos(x * s) * np.float32(0.5)) + np.cos(x * (s + s)) * np.float32(0.08)


WINDOW = torch.from_numpy(blackman())


def spectrogram(x):
    """x: B x 2 x samples -> B x 4 x frames x USED_BINS (the model's planes)."""
    b = x.shape[0]
    s = torch.stft(x.reshape(2 * b, -1), N_FFT, HOP, window=WINDOW, center=False, return_complex=True)
    s = s[:, :net.USED_BINS].transpose(1, 2).reshape(b, 2, -1, net.USED_BINS)
    return torch.stack([s[:, 0].real, s[:, 0].imag, s[:, 1].real, s[:, 1].imag], dim=1)


def load(data):
    clips = []
    for path in sorted(glob.glob(os.path.join(data, "clip*.npz"))):
        z = np.load(path)
        clips.append((z["mixture"], z["vocals"]))
    return clips


def batch(clips, rng):
    length = (CROP - 1) * HOP + N_FFT
    mix, voc = [], []
    for _ in range(BATCH):
        i = int(rng.integers(len(clips)))
        m, v = clips[i]
        s = int(rng.integers(0, m.shape[1] - length))
        v = v[:, s:s + length]
        a = m[:, s:s + length] - v
        if rng.random() < 1 / 3:
            m2, v2 = clips[int(rng.integers(len(clips)))]
            s2 = int(rng.integers(0, m2.shape[1] - length))
            a = m2[:, s2:s2 + length] - v2[:, s2:s2 + length]
            v = v * 10 ** (rng.uniform(-6, 3) / 20)
        if rng.random() < 0.5:
            v, a = v[::-1], a[::-1]
        g = 10 ** (rng.uniform(-12, 6) / 20)
        mix.append((v + a) * g)
        voc.append(v * g)
    return torch.from_numpy(np.stack(mix).astype(np.float32)), torch.from_numpy(np.stack(voc).astype(np.float32))


def loss_fn(model, mix, voc):
    x = spectrogram(mix)
    v = spectrogram(voc)
    m = torch.repeat_interleave(model.masks(x), 2, dim=1)
    err = ((m * x - v) ** 2).sum(dim=(1, 3))  # B x frames
    ref = (x ** 2).sum(dim=(1, 3))
    w = torch.full((CROP,), 0.3)
    w[CROP - 1 - EMITTED:CROP - 1] = 1.0
    ratio = (err * w).sum(1) / ((ref * w).sum(1) + 1e-12)
    return (10 * torch.log10(ratio + 1e-4)).mean()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--steps", type=int, default=2200)
    ap.add_argument("--seed", type=int, default=7001)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--every", type=int, default=200, help="checkpoint interval in steps")
    args = ap.parse_args()
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    clips = load(args.data)
    print(f"{len(clips)} clips, {sum(c[0].shape[1] for c in clips) / 44100 / 60:.1f} min", flush=True)
    model = net.Separator()
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / 100) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * s / args.steps))))
    curve = open(os.path.join(args.out, "curve.csv"), "w")
    curve.write("step,seconds,learning_rate,loss_db\n")
    start, acc = time.time(), []
    threads_file = os.path.join(args.out, "threads")
    for step in range(1, args.steps + 1):
        model.train()
        mix, voc = batch(clips, rng)
        loss = loss_fn(model, mix, voc)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        sched.step()
        acc.append(loss.item())
        if step % LOG == 0:
            line = f"{step},{time.time() - start:.0f},{sched.get_last_lr()[0]:.6f},{np.mean(acc):.3f}"
            curve.write(line + "\n")
            curve.flush()
            print(line, flush=True)
            acc = []
            if os.path.exists(threads_file):
                n = int(open(threads_file).read().strip() or args.threads)
                if n != torch.get_num_threads():
                    torch.set_num_threads(n)
        if step % args.every == 0 or step == args.steps:
            torch.save(model.state_dict(), os.path.join(args.out, f"step_{step:05d}.pt"))


if __name__ == "__main__":
    main()
