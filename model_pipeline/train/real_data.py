"""Real songs with separate vocal and accompaniment stems, for training and validation.

The folder (by default ../shared/train-real, read at training time and never copied into
the repository) holds one folder per song with vocals.opus and accompaniment.opus; the
mixture is their sum. The songs are split once, by name, into a training part and a
validation part (SPLIT, written down in model_pipeline/train/README.md): a song is only ever in
one of them, and a folder that is in neither is never read.

Decoding and resampling to the model rate are done by the ffmpeg program (SoX resampler).
"""
import os
import subprocess

import numpy as np

from model_pipeline.contract import RATE

DEFAULT_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "train-real")

# Training: the three longest songs (most material). Validation: the other two,
# including the one the previous default separated worst.
SPLIT = {"train": ("hydrogen", "lithium", "rubidium"), "validation": ("caesium", "sodium")}
STEMS = ("vocals", "accompaniment")


def decode(path, rate=RATE):
    """Any file ffmpeg reads -> float32 2 x n at rate (mono doubled, extra channels dropped)."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-af", "aresample=resampler=soxr:precision=28",
           "-ac", "2", "-ar", str(rate), "-f", "f32le", "-"]
    raw = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, 2).T.copy()


def load_split(part, root=DEFAULT_ROOT, rate=RATE):
    """The songs of one part of SPLIT, in its order, as dicts with name, rate, mixture,
    vocals, accompaniment (2 x n float32, the mixture their sum). A missing song is an
    error: training on fewer songs than written down must not go unnoticed."""
    if part not in SPLIT:
        raise ValueError(f"part must be one of {sorted(SPLIT)}, not {part!r}")
    songs = []
    for name in SPLIT[part]:
        folder = os.path.join(root, name)
        paths = [os.path.join(folder, stem + ".opus") for stem in STEMS]
        missing = [p for p in paths if not os.path.exists(p)]
        if missing:
            raise FileNotFoundError(f"{part} song {name}: missing {', '.join(missing)}")
        voc, acc = (decode(p, rate) for p in paths)
        n = min(voc.shape[1], acc.shape[1])
        voc, acc = voc[:, :n], acc[:, :n]
        songs.append({"name": name, "rate": rate, "mixture": voc + acc, "vocals": voc, "accompaniment": acc})
    return songs


def singing_starts(vocals, length, hop, below_db=30.0):
    """Start samples (on a grid of hop) of excerpts of length whose vocals are within
    below_db of the song's loud vocal passages: long stretches of these songs have none."""
    blocks = vocals.shape[1] // hop
    e = np.sum(vocals[:, :blocks * hop].astype(np.float64).reshape(2, blocks, hop) ** 2, axis=(0, 2))
    span = max(1, length // hop)
    if blocks < span:
        return np.zeros(1, np.int64)
    c = np.concatenate([[0.0], np.cumsum(e)])
    mean = (c[span:] - c[:-span]) / span
    loud = np.percentile(e, 95)
    starts = np.flatnonzero(mean >= loud * 10 ** (-below_db / 10)) * hop
    return starts if len(starts) else np.arange(len(mean)) * hop
