"""Real songs with separate vocal and accompaniment stems: the validation songs.

The folder (by default ../shared/train-real, read when scoring and never copied into the
repository) holds one folder per song with vocals.opus and accompaniment.opus; the
mixture is their sum. All five songs judge and none is trained on (VALIDATION, written
down in model_pipeline/train/README.md): a choice between models is made on songs none
of them has met. Every training input passes through refuse_validation, so a validation
song cannot reach training by another option (--multitrack, a data folder).

Decoding and resampling to the model rate are done by the ffmpeg program (SoX resampler).
"""
import os
import subprocess

import numpy as np

from model_pipeline.contract import RATE

DEFAULT_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "train-real")

VALIDATION = ("caesium", "hydrogen", "lithium", "rubidium", "sodium")
SPLIT = {"validation": VALIDATION}
STEMS = ("vocals", "accompaniment")


class ValidationSongError(ValueError):
    """A validation song offered as training input."""


def refuse_validation(path, roots=()):
    """Raises ValidationSongError when path is, holds or lies inside a validation song: the
    validation folder (the default one and roots) or anything under it, a folder named like
    one of its songs, or a folder holding such a folder (a copy of the songs, converted or not)."""
    real = os.path.realpath(path)
    for r in {os.path.realpath(x) for x in (DEFAULT_ROOT, *roots)}:
        if real == r or real.startswith(r + os.sep):
            raise ValidationSongError(f"{path}: the validation songs ({r}) are never trained on")
    names = [os.path.basename(real.rstrip(os.sep))]
    if os.path.isdir(real):
        names += os.listdir(real)
    hit = sorted({os.path.splitext(n)[0].lower() for n in names} & set(VALIDATION))
    if hit:
        raise ValidationSongError(f"{path}: {', '.join(hit)} is a validation song and is never trained on")


def decode(path, rate=RATE):
    """Any file ffmpeg reads -> float32 2 x n at rate (mono doubled, extra channels dropped)."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-af", "aresample=resampler=soxr:precision=28",
           "-ac", "2", "-ar", str(rate), "-f", "f32le", "-"]
    raw = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, 2).T.copy()


def song_paths(part="validation", root=DEFAULT_ROOT):
    """{song: [stem paths]} of a part; a missing file is an error: a median over fewer songs
    than written down must not go unnoticed."""
    if part not in SPLIT:
        raise ValueError(f"part must be one of {sorted(SPLIT)}, not {part!r} (no real song is trained on)")
    paths = {name: [os.path.join(root, name, stem + ".opus") for stem in STEMS] for name in SPLIT[part]}
    missing = [p for ps in paths.values() for p in ps if not os.path.exists(p)]
    if missing:
        raise FileNotFoundError(f"{part} songs: missing {', '.join(missing)}")
    return paths


def iter_split(part="validation", root=DEFAULT_ROOT, rate=RATE):
    """The songs of a part one at a time, in their order, as dicts with name, rate,
    mixture, vocals, accompaniment (2 x n float32, the mixture their sum): five decoded
    songs take gigabytes, so a run holds one while it scores."""
    for name, paths in song_paths(part, root).items():
        voc, acc = (decode(p, rate) for p in paths)
        n = min(voc.shape[1], acc.shape[1])
        voc, acc = voc[:, :n], acc[:, :n]
        yield {"name": name, "rate": rate, "mixture": voc + acc, "vocals": voc, "accompaniment": acc}


def load_split(part="validation", root=DEFAULT_ROOT, rate=RATE):
    """All songs of a part (iter_split), checked to be complete before any is decoded."""
    song_paths(part, root)
    return list(iter_split(part, root, rate))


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
