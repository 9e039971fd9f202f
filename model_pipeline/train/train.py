#!/usr/bin/python3
"""Trains the separation network (net.py).

Sources (any mix of them):
  DATA           clip*.npz of make_trainset.py (General MIDI arrangements with drum kits;
                 their sampled "aah"/"ooh" voice is one of the vocal sources);
  --voices NPZ   vocal lines of voices.py (real speech sung onto melodies, produced);
  --singing NPZ  vocal lines of singing.py (real sung syllables of voicebanks on melodies,
                 produced): in --p-singing of the excerpts that get a line, one of these;
  --soundtracks DIR  real instrumental music (soundtracks.py, decoded game soundtracks): in
                 --p-soundtrack of the excerpts the accompaniment, in a third of those
                 over an arrangement's, with a line from 16 dB under the band to 4 dB over;
  --loops DIR    instrument loops and samples (FLAC/WAV/Ogg) layered over the accompaniment;
  --multitrack DIR  song folders in the common multitrack layout (<song>/mixture.wav,
                 <song>/vocals.wav, other stems; WAV or FLAC): as extra clips, or the
                 only source when DATA is "-"; with --p-real, in that share of the
                 excerpts as real songs instead (where someone sings, and with --p-remix
                 the vocals of another place or song over the accompaniment);
  --orchestral DIR  clip*.npz of make_trainset.py --style orchestral: in --p-orchestral
                 of the excerpts an orchestra plays under a classical voice (--classical,
                 lines of voices.py --classical) or under its own choir line.

Each step takes BATCH random excerpts of CROP frames with the engine's framing
(periodic Blackman window of 4096 samples, hop 1024). An excerpt's accompaniment comes
from one clip, sometimes with a loop over it and some distortion; its vocals from that
clip, from another, or from a sung line, at a level spread as in real mixes (and
sometimes none at all). With --p-mono / --p-narrow, some excerpts are made mono or get a
narrowed accompaniment, so that a centred source is not taken for the voice by its
position alone; with --p-vintage, some sound like older recordings (band-limited,
saturated). With --p-bleed, a drum loop of --loops joins the band in some excerpts
and leaks into the vocal stem, late, thin and quiet, as a kit in the room does into a
singer's microphone. The crop's last frame plays the model window's newest frame:
the engine emits the ~60 frames before it, so those frames weigh most in the loss.

Loss: the error energy of the vocal spectrogram (mask times mixture against the true
vocals; the instrumental's error is the same signal with the opposite sign) over the
mixture's energy, in dB, averaged over the batch. The ratio has a floor (--loss-floor,
1e-4 = -40 dB): an excerpt without a voice rewards a mask driven to zero down to it,
and a network trained from scratch can collapse there for good (a saturated sigmoid
passes no gradient back); the band-time run uses 1e-2 (-20 dB).

With --accum N, each step adds up the gradients of N batches before the update (an
effective batch of N x BATCH at the memory of one).

Resumable: OUT/last.pt (or --state FILE, one file of at most 30 MB that a later session,
on any machine, goes on from) holds the model, optimiser, schedule and random states and
the moving average; a run started again with the same arguments goes on from it.
OUT/step_NNNNN.pt are the weights every --every steps (with --ema, their moving average),
OUT/curve.csv the loss (step, seconds, learning rate, mean loss of the last LOG steps).
With --ema, the model a run yields is fixed in advance: the moving average at the last
step of the schedule (or of its --extend steps at the final learning rate), OUT/final.pt
(and final.onnx, exported). With --select DIR, songs
there are scored through the engine replica every --select-every steps (OUT/select.csv:
the gain over the oracle constant gain per song and its median), and with --validation
the five validation songs (real_data.py, OUT/validation.csv): measures of the run, never
trained on. Every training input is checked against them (real_data.refuse_validation). A
number written into OUT/threads changes the torch thread count of a running training.

Usage: python3 -m model_pipeline.train.train DATA OUT [--arch fullband|bands|bandtime] [--init MODEL.onnx|WEIGHTS.pt]
           [--voices NPZ] [--loops DIR] [--multitrack DIR] [--validation DIR] [--steps N]
           [--accum N] [--ema DECAY] [--seed N] ...
"""
import argparse
import glob
import math
import os
import time

import numpy as np
import torch

from model_pipeline.contract import HOP, N_FFT, RATE
from model_pipeline.train import net, real_data, soundtracks

LOG = 25


def blackman():
    s = np.float32(6.283185307179586 / float(np.float32(N_FFT)))
    x = np.arange(N_FFT, dtype=np.float32)
    return (np.float32(0.42) - np.cos(x * s) * np.float32(0.5)) + np.cos(x * (s + s)) * np.float32(0.08)


WINDOW = torch.from_numpy(blackman())


def spectrogram(x, bins):
    """x: B x 2 x samples -> B x 4 x frames x bins (the model's planes)."""
    b = x.shape[0]
    s = torch.stft(x.reshape(2 * b, -1), N_FFT, HOP, window=WINDOW, center=False, return_complex=True)
    s = s[:, :bins].transpose(1, 2).reshape(b, 2, -1, bins)
    return torch.stack([s[:, 0].real, s[:, 0].imag, s[:, 1].real, s[:, 1].imag], dim=1)


def load_npz_clips(data):
    clips = []
    for path in sorted(glob.glob(os.path.join(data, "clip*.npz"))):
        z = np.load(path)
        clips.append((z["mixture"], z["vocals"]))
    return clips


def load_multitrack(root):
    """Song folders with vocals and a mixture or other stems (WAV/FLAC, any rate) ->
    [(mixture, vocals)] at the model rate, float32 2 x n (mono stems doubled)."""
    from model_pipeline.eval.real_songs import read_audio

    def stem(path):
        x, rate = read_audio(path, None if path.lower().endswith(".wav") else RATE)
        if rate != RATE:
            x, _ = read_audio(path, RATE)
        return np.repeat(x, 2, axis=0) if x.shape[0] == 1 else x[:2]

    clips = []
    for song in sorted(os.listdir(root)):
        d = os.path.join(root, song)
        if not os.path.isdir(d):
            continue
        files = {os.path.splitext(f)[0].lower(): os.path.join(d, f) for f in sorted(os.listdir(d))
                 if f.lower().endswith((".wav", ".flac"))}
        if "vocals" not in files:
            continue
        v = stem(files["vocals"])
        if "mixture" in files:
            m = stem(files["mixture"])
        else:
            others = [stem(p) for k, p in files.items() if k != "vocals"]
            if not others:
                continue
            n = max(o.shape[1] for o in others + [v])
            m = v.copy()
            m = np.pad(m, ((0, 0), (0, n - m.shape[1])))
            for o in others:
                m[:, :o.shape[1]] += o
        n = min(m.shape[1], v.shape[1])
        clips.append((m[:, :n].astype(np.float32), v[:, :n].astype(np.float32)))
    return clips


def load_lines(paths):
    """Vocal lines of voices.py: shards (.npz) or folders of them."""
    lines = []
    for path in paths:
        for f in sorted(glob.glob(os.path.join(path, "*.npz"))) if os.path.isdir(path) else [path]:
            z = np.load(f)
            lines += [z[k] for k in sorted(z.files)]
    return lines


def load_loops(root, prefixes=("",)):
    """The folder's loops and samples whose names start with one of prefixes."""
    from model_pipeline.eval.real_songs import read_audio
    loops = []
    for path in sorted(glob.glob(os.path.join(root, "*"))):
        name = os.path.basename(path)
        # Sung or spoken material is never accompaniment.
        if not name.lower().endswith((".flac", ".wav", ".ogg")) or "choir" in name or "voxy" in name \
                or not name.startswith(prefixes):
            continue
        x, _ = read_audio(path, RATE)
        x = np.repeat(x, 2, axis=0) if x.shape[0] == 1 else x[:2]
        if x.shape[1] > RATE // 4 and np.max(np.abs(x)) > 1e-3:
            loops.append(x.astype(np.float32))
    return loops


# Loops of the sample folder that are a drum kit or percussion playing (the kit a vocal
# microphone picks up).
DRUM_LOOPS = ("loop_amen", "loop_breakbeat", "loop_compus", "loop_industrial", "loop_mika", "loop_perc", "loop_safari",
              "loop_tabla")


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2) + 1e-12))


def sung_rms(x):
    """The level of a vocal line where it sounds (its pauses left out)."""
    return rms(x[:, np.abs(x).max(axis=0) > 1e-3]) if (np.abs(x) > 1e-3).any() else 1.0


class Batcher:
    def __init__(self, clips, lines, loops, crop, batch, rng, p_line, p_mono=0.0, p_narrow=0.0, real=(), p_real=0.0,
                 p_vintage=0.0, drums=(), p_bleed=0.0, orchestral=(), classical=(), p_orchestral=0.0, p_remix=0.0,
                 sung=(), p_sung=0.0, tracks=(), p_track=0.0, track_levels=(-16.0, 4.0)):
        self.clips, self.lines, self.loops = clips, lines, loops
        self.length = (crop - 1) * HOP + N_FFT
        self.batch = batch
        self.rng = rng
        # Voicebank lines: with speech lines too, p_sung of the drawn lines are these.
        self.sung = list(sung)
        self.sung_rms = [sung_rms(x) for x in self.sung]
        self.p_sung = (p_sung if lines else 1.0) if self.sung else 0.0
        self.p_line = p_line if lines or self.sung else 0.0
        # Real instrumental tracks (int16 memory maps, 2 x n) and the vocals' level against them.
        self.tracks = list(tracks)
        self.p_track = p_track if self.tracks else 0.0
        self.track_levels = track_levels
        self.p_mono, self.p_narrow = p_mono, p_narrow
        self.line_rms = [sung_rms(x) for x in lines]
        # Real songs: (mixture, vocals) and the starts of excerpts where someone sings.
        self.real = [(m, v, real_data.singing_starts(v, self.length, HOP)) for m, v in real]
        self.p_real = p_real if self.real else 0.0
        self.p_vintage = p_vintage
        self.drums = list(drums)
        self.p_bleed = p_bleed if self.drums else 0.0
        self.orchestral, self.classical = list(orchestral), list(classical)
        self.classical_rms = [sung_rms(x) for x in self.classical]
        self.p_orchestral = p_orchestral if self.orchestral else 0.0
        self.p_remix = p_remix if self.real else 0.0

    def crop(self, x):
        n = self.length
        if x.shape[1] <= n:
            reps = n // x.shape[1] + 1
            x = np.tile(x, (1, reps))
        s = int(self.rng.integers(0, x.shape[1] - n + 1))
        return x[:, s:s + n]

    def any_line(self, acc, low_db, high_db):
        """A sung line (voicebank or speech-made) set low_db to high_db against acc."""
        if self.sung and (not self.lines or self.rng.random() < self.p_sung):
            return self.line_over(acc, self.sung, self.sung_rms, low_db, high_db)
        return self.line_over(acc, self.lines, self.line_rms, low_db, high_db)

    def track_excerpt(self):
        """A real instrumental track (a quiet stretch is drawn again), in a third of the
        excerpts over an arrangement's accompaniment (a denser band), under a line at
        track_levels against the band, or no voice in 8 %."""
        rng = self.rng
        n = self.length
        for _ in range(4):
            t = self.tracks[int(rng.integers(len(self.tracks)))]
            s = int(rng.integers(0, max(1, t.shape[1] - n + 1)))
            acc = np.asarray(t[:, s:s + n], np.float64) / 32767.0
            if acc.shape[1] < n:
                acc = np.pad(acc, ((0, 0), (0, n - acc.shape[1])), mode="wrap")
            if rms(acc) > 1e-3:
                break
        if self.clips and rng.random() < 1 / 3:
            m, v = self.clips[int(rng.integers(len(self.clips)))]
            w = self.crop(np.concatenate([m, v])).astype(np.float64)
            band = w[:2] - w[2:]
            acc = acc + band * rms(acc) / (rms(band) + 1e-9) * 10 ** (rng.uniform(-6, 0) / 20)
        if rng.random() < 0.08:
            voc = np.zeros_like(acc)
        elif self.lines or self.sung:
            voc = self.any_line(acc, *self.track_levels)
        else:
            m, v = self.clips[int(rng.integers(len(self.clips)))]
            voc = self.crop(v).astype(np.float64)
            voc *= rms(acc) / (sung_rms(voc) + 1e-9) * 10 ** (rng.uniform(*self.track_levels) / 20)
        return acc, voc

    def line_over(self, acc, lines, levels, low_db, high_db):
        """One of lines (levels: where each sounds) set low_db to high_db against acc."""
        rng = self.rng
        i = int(rng.integers(len(lines)))
        voc = self.crop(lines[i]).astype(np.float64) / levels[i]
        return voc * (max(rms(acc), 1e-6) * 10 ** (rng.uniform(low_db, high_db) / 20))

    def real_excerpt(self):
        """A real song's accompaniment under its own vocals (rebalanced), or under a sung line."""
        rng = self.rng
        m, v, starts = self.real[int(rng.integers(len(self.real)))]
        n = self.length
        if rng.random() < 0.9 and m.shape[1] > n:
            s = int(starts[int(rng.integers(len(starts)))]) + int(rng.integers(HOP))
            s = min(s, m.shape[1] - n)
        else:
            s = int(rng.integers(0, max(1, m.shape[1] - n + 1)))
        w = self.crop(np.concatenate([m, v])) if m.shape[1] <= n else np.concatenate([m[:, s:s + n], v[:, s:s + n]])
        voc_c = w[2:]
        acc = (w[:2] - voc_c).astype(np.float64)
        if self.p_remix and rng.random() < self.p_remix:
            voc = self.real_vocals().astype(np.float64)
            voc *= max(rms(acc), 1e-6) / max(rms(voc), 1e-6) * 10 ** (rng.uniform(-18, 2) / 20)
        elif (self.lines or self.sung) and rng.random() < 0.25:
            voc = self.any_line(acc, -14, 4)
        else:
            voc = voc_c.astype(np.float64) * 10 ** (rng.uniform(-6, 3) / 20)
        return acc, voc

    def real_vocals(self):
        """Where someone sings in a real training song (any one, this one too): vocals that
        never met the accompaniment they are put over, so no song's mix can be learnt by heart."""
        rng = self.rng
        _, v, starts = self.real[int(rng.integers(len(self.real)))]
        if v.shape[1] <= self.length:
            return self.crop(v)
        s = min(int(starts[int(rng.integers(len(starts)))]) + int(rng.integers(HOP)), v.shape[1] - self.length)
        return v[:, s:s + self.length]

    def orchestral_excerpt(self):
        """An orchestral arrangement under a classical voice (from 10 dB under the
        orchestra to 4 dB over it), or under its own choir line."""
        rng = self.rng
        m, v = self.orchestral[int(rng.integers(len(self.orchestral)))]
        w = self.crop(np.concatenate([m, v])).astype(np.float64)
        acc = w[:2] - w[2:]
        if self.classical and rng.random() < 0.8:
            voc = self.line_over(acc, self.classical, self.classical_rms, -10, 4)
        else:
            voc = w[2:]
        return acc, voc

    def excerpt(self):
        rng = self.rng
        if self.p_orchestral and rng.random() < self.p_orchestral:
            acc, voc = self.orchestral_excerpt()
        elif self.p_real and rng.random() < self.p_real:
            acc, voc = self.real_excerpt()
        elif self.p_track and rng.random() < self.p_track:
            acc, voc = self.track_excerpt()
        else:
            acc, voc = self.arrangement_excerpt()
        if self.p_bleed and rng.random() < self.p_bleed and rms(voc) > 1e-6:
            acc, voc = self.bleed(acc, voc)
        return self.finish(acc, voc)

    def bleed(self, acc, voc):
        """A drum loop joins the band (6 dB under it up to its level) and leaks into the
        vocal stem: one microphone 0.7 to 3.4 m from the kit hears it 2 to 10 ms late,
        without its lows and highs, 12 to 24 dB under the kit as the band has it."""
        rng = self.rng
        kit = self.crop(self.drums[int(rng.integers(len(self.drums)))]).astype(np.float64)
        kit *= max(rms(acc), 1e-6) / (rms(kit) + 1e-9) * 10 ** (rng.uniform(-6, 0) / 20)
        n = kit.shape[1]
        f = np.fft.rfftfreq(n, 1 / RATE)
        low, high, late = rng.uniform(150, 500), rng.uniform(4000, 10000), rng.uniform(0.002, 0.010)
        h = np.exp(-2j * np.pi * f * late) / np.sqrt(1 + (low / np.maximum(f, 1.0)) ** 4) / np.sqrt(1 + (f / high) ** 4)
        leak = np.fft.irfft(np.fft.rfft(kit.mean(axis=0)) * h, n) * 10 ** (rng.uniform(-24, -12) / 20)
        return acc + kit, voc + leak

    def arrangement_excerpt(self):
        rng = self.rng
        m, v = self.clips[int(rng.integers(len(self.clips)))]
        n = self.length
        s = int(rng.integers(0, m.shape[1] - n + 1)) if m.shape[1] > n else 0
        mix_c = self.crop(m) if m.shape[1] <= n else m[:, s:s + n]
        voc_c = self.crop(v) if v.shape[1] <= n else v[:, s:s + n]
        acc = (mix_c - voc_c).astype(np.float64)
        acc_level = rms(m - v)
        if self.loops and rng.random() < 0.4:
            loop = self.crop(self.loops[int(rng.integers(len(self.loops)))]).astype(np.float64)
            acc = acc + loop / (rms(loop) + 1e-9) * acc_level * 10 ** (rng.uniform(-12, 0) / 20)
        if rng.random() < 0.25:  # a distorted bus: guitars, synths, loud masters
            drive = 10 ** (rng.uniform(3, 18) / 20)
            peak = np.max(np.abs(acc)) + 1e-9
            acc = np.tanh(acc / peak * drive) / np.tanh(drive) * peak
        r = rng.random()
        if r < 0.08:
            voc = np.zeros_like(acc)
        elif r < 0.08 + self.p_line:
            voc = self.any_line(acc, -14, 4)
        else:
            voc = voc_c.astype(np.float64)
            if rng.random() < 1 / 3:  # these vocals over another clip's accompaniment
                m2, v2 = self.clips[int(rng.integers(len(self.clips)))]
                w = self.crop(np.concatenate([m2, v2]))
                acc = (w[:2] - w[2:]).astype(np.float64)
                voc = voc * 10 ** (rng.uniform(-6, 3) / 20)
        return acc, voc

    def finish(self, acc, voc):
        rng = self.rng
        r = rng.random() if self.p_mono or self.p_narrow else 1.0
        if r < self.p_mono:  # mono: every source in the centre, so only timbre tells the voice
            voc = np.repeat(voc.mean(axis=0, keepdims=True), 2, axis=0)
            acc = np.repeat(acc.mean(axis=0, keepdims=True), 2, axis=0)
        elif r < self.p_mono + self.p_narrow:  # a narrow accompaniment, much of it as central as the voice
            mid, side = acc.mean(axis=0), (acc[0] - acc[1]) / 2 * rng.uniform(0, 0.6)
            acc = np.stack([mid + side, mid - side])
        if self.p_vintage and rng.random() < self.p_vintage:
            acc, voc = self.vintage(acc, voc)
        if rng.random() < 0.5:
            voc, acc = voc[::-1], acc[::-1]
        g = 10 ** (rng.uniform(-12, 6) / 20) / max(np.max(np.abs(voc + acc)), 1e-6) * 0.5
        return (voc + acc) * g, voc * g

    def vintage(self, acc, voc):
        """An older or cheaper recording: band-limited (the same filter on both stems, so
        they still add up to the mixture) and, in half of the cases, saturated. Saturation
        acts on each stem alone, which leaves out the intermodulation of a saturated mix."""
        rng = self.rng
        f = np.fft.rfftfreq(acc.shape[1], 1 / RATE)
        low, high = rng.uniform(80, 250), rng.uniform(3000, 8000)
        h = 1 / np.sqrt(1 + (low / np.maximum(f, 1.0)) ** 4) / np.sqrt(1 + (f / high) ** 4)  # 12 dB per octave
        acc, voc = (np.fft.irfft(np.fft.rfft(x, axis=1) * h, x.shape[1], axis=1) for x in (acc, voc))
        if rng.random() < 0.5:
            drive = 10 ** (rng.uniform(3, 12) / 20)
            peak = np.max(np.abs(acc + voc)) + 1e-9
            acc, voc = (np.tanh(x / peak * drive) / np.tanh(drive) * peak for x in (acc, voc))
        return acc, voc

    def __call__(self):
        mix, voc = zip(*(self.excerpt() for _ in range(self.batch)))
        return torch.from_numpy(np.stack(mix).astype(np.float32)), torch.from_numpy(np.stack(voc).astype(np.float32))


def loss_fn(model, mix, voc, bins, crop, emitted, floor=1e-4):
    x = spectrogram(mix, bins)
    v = spectrogram(voc, bins)
    m = torch.repeat_interleave(model.masks(x), 2, dim=1)[..., :bins]
    err = ((m * x - v) ** 2).sum(dim=(1, 3))  # B x frames
    ref = (x ** 2).sum(dim=(1, 3))
    w = torch.full((crop,), 0.3)
    w[crop - 1 - emitted:crop - 1] = 1.0
    ratio = (err * w).sum(1) / ((ref * w).sum(1) + 1e-12)
    return (10 * torch.log10(ratio + floor)).mean()


ARCHS = {"bands": net.Separator, "fullband": net.FullBandSeparator, "bandtime": net.BandTimeSeparator}


def make_model(arch):
    return ARCHS[arch]()


def select_scores(model, songs):
    """Gain over the oracle constant gain per song, through the engine replica."""
    from model_pipeline.eval import real_songs
    from model_pipeline.train.export import gates
    model.eval()
    gates(model)

    def run(x):
        with torch.no_grad():
            return model(torch.from_numpy(np.asarray(x, np.float32))).numpy()
    out = {s["name"]: real_songs.scores(s, real_songs.replica_vocals(s, run))["gain"] for s in songs}
    model.gate_slope = 0.0
    if hasattr(model, "pan_slope"):
        model.pan_slope = 0.0
    return out


def drop_rows_after(path, step):
    """Keeps the header and the whole rows of a step-keyed csv up to STEP."""
    if not os.path.exists(path):
        return
    with open(path) as f:
        rows = f.readlines()

    def within(row):
        first = row.split(",", 1)[0]
        return first.isdigit() and int(first) <= step and row.endswith("\n")  # not a torn last row

    kept = [r for i, r in enumerate(rows) if i == 0 or within(r)]
    if len(kept) != len(rows):
        with open(path + ".tmp", "w") as f:
            f.writelines(kept)
        os.replace(path + ".tmp", path)


STATE_LIMIT = 30_000_000  # bytes: a state file is committed between sessions


def save_state(path, state):
    """Writes the whole training state to one file, replaced atomically (an interrupted
    write leaves the previous one)."""
    d = os.path.dirname(os.path.abspath(path))
    os.makedirs(d, exist_ok=True)
    torch.save(state, path + ".tmp")
    size = os.path.getsize(path + ".tmp")
    if size > STATE_LIMIT:
        os.remove(path + ".tmp")
        raise SystemExit(f"training state of {size / 1e6:.1f} MB exceeds {STATE_LIMIT / 1e6:.0f} MB")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data", help='folder of clip*.npz, or "-" for none')
    ap.add_argument("out")
    ap.add_argument("--arch", default="bands", choices=sorted(ARCHS))
    ap.add_argument("--init", help="start from this exported band network (ONNX), or from the weights of a "
                                   "checkpoint of the same network (.pt, such as a run's final.pt)")
    ap.add_argument("--voices", action="append", default=[], help="vocal lines (voices.py): a file or a folder")
    ap.add_argument("--p-line", type=float, default=0.7, help="share of excerpts whose vocals are sung lines")
    ap.add_argument("--p-mono", type=float, default=0.0, help="share of excerpts made mono")
    ap.add_argument("--p-narrow", type=float, default=0.0, help="share of excerpts with a narrowed accompaniment")
    ap.add_argument("--p-vintage", type=float, default=0.0,
                    help="share of excerpts band-limited (and in half of them saturated) like older recordings")
    ap.add_argument("--singing", action="append", default=[],
                    help="vocal lines sung from voicebanks (singing.py): a file or a folder")
    ap.add_argument("--p-singing", type=float, default=0.5,
                    help="share of the drawn lines that are voicebank lines when --voices lines are there too")
    ap.add_argument("--soundtracks", help="decoded instrumental tracks (soundtracks.py: the folder with index.json)")
    ap.add_argument("--p-soundtrack", type=float, default=0.3, help="share of excerpts over a real instrumental track")
    ap.add_argument("--track-levels", type=float, nargs=2, default=(-16.0, 4.0), metavar=("LOW", "HIGH"),
                    help="the vocals' level against a track's band, in dB (drawn evenly between)")
    ap.add_argument("--loops", help="folder of instrument loops and samples")
    ap.add_argument("--multitrack", action="append", default=[], help="folder of multitrack song folders")
    ap.add_argument("--validation", metavar="DIR",
                    help="the validation songs with stems (real_data.py), scored every --select-every steps, never trained on")
    ap.add_argument("--p-real", type=float, default=0.0,
                    help="share of excerpts drawn from the --multitrack songs as real songs (default: they are clips)")
    ap.add_argument("--p-remix", type=float, default=0.0,
                    help="share of those excerpts whose vocals come from elsewhere in the --multitrack songs")
    ap.add_argument("--orchestral", help="folder of orchestral arrangements (make_trainset.py --style orchestral)")
    ap.add_argument("--classical", action="append", default=[],
                    help="classical vocal lines (voices.py --classical) sung over them: a file or a folder")
    ap.add_argument("--p-orchestral", type=float, default=0.0, help="share of excerpts from the orchestral arrangements")
    ap.add_argument("--p-bleed", type=float, default=0.0,
                    help="share of excerpts with a drum loop of --loops in the band and leaking into the vocal stem")
    ap.add_argument("--steps", type=int, default=2200, help="length of the learning-rate schedule")
    ap.add_argument("--stop", type=int, help="stop after this step (a stage of a longer schedule)")
    ap.add_argument("--minutes", type=float,
                    help="stop at the last checkpoint the stage can reach in this many minutes (a session's share)")
    ap.add_argument("--extend", type=int, default=0,
                    help="steps after the schedule at its final learning rate (a run not yet settled goes on)")
    ap.add_argument("--seed", type=int, default=7001)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--loss-floor", type=float, default=1e-4,
                    help="floor of the loss's error ratio (1e-4: -40 dB); higher keeps silent excerpts from driving masks to zero")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--accum", type=int, default=1, help="batches whose gradients make one step")
    ap.add_argument("--crop", type=int, default=128, help="frames per excerpt")
    ap.add_argument("--every", type=int, default=200, help="checkpoint interval in steps")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="keep an exponential moving average of the weights with this decay and checkpoint it")
    ap.add_argument("--state", help="the file holding everything a run needs to go on (weights, moving average, "
                                    "optimiser, schedule, random states; default OUT/last.pt), read when it exists")
    ap.add_argument("--bf16", action="store_true", help="forward pass and loss under bfloat16 autocast")
    ap.add_argument("--select", help="song folders to score checkpoints on (measure only)")
    ap.add_argument("--select-every", type=int, default=300)
    args = ap.parse_args()
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    inputs = ([args.data] if args.data != "-" else []) + args.multitrack + args.voices + args.classical \
        + args.singing + [p for p in (args.loops, args.orchestral, args.soundtracks) if p]
    for path in inputs:
        try:
            real_data.refuse_validation(path, [args.validation] if args.validation else [])
        except real_data.ValidationSongError as e:
            raise SystemExit(str(e))
    clips = load_npz_clips(args.data) if args.data != "-" else []
    songs = [song for d in args.multitrack for song in load_multitrack(d)]
    real, validation = [], None
    if args.p_real and clips:
        real = songs
    else:
        clips += songs
    if args.validation:
        real_data.song_paths("validation", args.validation)  # all there, before hours of training

        def validation():
            for x in real_data.iter_split("validation", args.validation):
                yield {k: (v.astype(np.float64) if isinstance(v, np.ndarray) else v) for k, v in x.items()}
    sung = load_lines(args.singing)
    tracks = [t for _, t in soundtracks.load(args.soundtracks)] if args.soundtracks else []
    if not clips and not real and not tracks:
        raise SystemExit("no training clips: give DATA, --multitrack or --soundtracks")
    p_real = args.p_real
    lines, classical = load_lines(args.voices), load_lines(args.classical)
    loops = load_loops(args.loops) if args.loops else []
    drums = load_loops(args.loops, DRUM_LOOPS) if args.loops and args.p_bleed else []
    orchestral = load_npz_clips(args.orchestral) if args.orchestral else []
    if args.p_orchestral and not orchestral:
        raise SystemExit("--p-orchestral needs --orchestral with clips")
    print(f"{len(clips)} clips ({sum(c[0].shape[1] for c in clips) / RATE / 60:.1f} min), {len(lines)} sung lines "
          f"({sum(x.shape[1] for x in lines) / RATE / 60:.1f} min), {len(loops)} loops, {len(real)} real songs "
          f"({sum(m.shape[1] for m, _ in real) / RATE / 60:.1f} min)", flush=True)
    if sung or tracks:
        print(f"{len(sung)} voicebank lines ({sum(x.shape[1] for x in sung) / RATE / 60:.1f} min), {len(tracks)} "
              f"instrumental tracks ({sum(t.shape[1] for t in tracks) / RATE / 3600:.2f} h)", flush=True)
    if orchestral or drums:
        print(f"{len(orchestral)} orchestral clips, {len(classical)} classical lines, {len(drums)} drum loops", flush=True)
    crop = min(args.crop, max(8, min([c[0].shape[1] for c in clips + real] + [t.shape[1] for t in tracks]) // HOP - 4))
    emitted = min(68, crop - 2)
    model = make_model(args.arch)
    bins = net.USED_BINS if args.arch == "bands" else net.FULL_BINS
    folded = bool(args.init) and not args.init.endswith(".pt")
    if folded:
        if args.arch == "bandtime":
            raise SystemExit("--init loads an exported band network into the band or full-band network only")
        net.load_folded_onnx(model, args.init)
    elif args.init:
        # Weights only (a committed model's, say): the optimiser and the schedule start afresh.
        model.load_state_dict(torch.load(args.init))
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / args.warmup)
        * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(s, args.steps) / args.steps))))
    last = args.steps + args.extend  # past the schedule: its final learning rate
    batcher = Batcher(clips, lines, loops, crop, args.batch, rng, args.p_line, args.p_mono, args.p_narrow, real, p_real,
                      args.p_vintage, drums, args.p_bleed, orchestral, classical, args.p_orchestral, args.p_remix,
                      sung, args.p_singing, tracks, args.p_soundtrack if clips or real else 1.0, tuple(args.track_levels))
    ema = {k: v.detach().clone() for k, v in model.state_dict().items()} if args.ema else None
    first = 1
    state_path = args.state or os.path.join(args.out, "last.pt")
    if os.path.exists(state_path):
        st = torch.load(state_path)
        if st.get("arch", args.arch) != args.arch:
            raise SystemExit(f"{state_path} holds a {st['arch']} network, not {args.arch}")
        model.load_state_dict(st["model"])
        opt.load_state_dict(st["opt"])
        sched.load_state_dict(st["sched"])
        rng.bit_generator.state = st["rng"]
        torch.set_rng_state(st["torch_rng"])
        if ema is not None:
            ema = st["ema"]
        first = st["step"] + 1
        print(f"resuming after step {st['step']}", flush=True)
    # Rows past the state's step come from a stage stopped between checkpoints: that
    # stretch is trained again, so its rows would otherwise appear twice.
    for log in ("curve.csv", "validation.csv", "select.csv"):
        drop_rows_after(os.path.join(args.out, log), first - 1)
    curve = open(os.path.join(args.out, "curve.csv"), "a")
    if first == 1:
        curve.write("step,seconds,learning_rate,loss_db\n")
    # (csv path, songs): the songs are decoded when scored and dropped after, so that a
    # run holds gigabytes of them only while it scores.
    scored_sets = []
    if args.select:
        from model_pipeline.eval import real_songs
        scored_sets.append((os.path.join(args.out, "select.csv"), lambda: real_songs.load_songs(args.select, RATE)))
    if validation:
        scored_sets.append((os.path.join(args.out, "validation.csv"), validation))
    start, acc = time.time(), []
    scoring_total, scoring_longest = 0.0, 0.0
    threads_file = os.path.join(args.out, "threads")
    for step in range(first, min(last, args.stop or last) + 1):
        model.train()
        if folded:
            net.freeze_norms(model)  # the loaded network's statistics are folded in
        opt.zero_grad()
        losses = []
        for _ in range(args.accum):
            mix, voc = batcher()
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
                loss = loss_fn(model, mix, voc, bins, crop, emitted, args.loss_floor)
            (loss / args.accum if args.accum > 1 else loss).backward()
            losses.append(loss.item())
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        sched.step()
        if ema is not None:
            d = min(args.ema, (1 + step) / (10 + step))
            with torch.no_grad():
                for k, v in model.state_dict().items():
                    if v.is_floating_point():
                        ema[k].mul_(d).add_(v, alpha=1 - d)
                    else:
                        ema[k].copy_(v)
        acc.append(float(np.mean(losses)))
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
        if step % args.every == 0 or step == last:
            torch.save(ema if ema is not None else model.state_dict(), os.path.join(args.out, f"step_{step:05d}.pt"))
            save_state(state_path, {"model": model.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
                                    "rng": rng.bit_generator.state, "torch_rng": torch.get_rng_state(), "step": step,
                                    "ema": ema, "arch": args.arch})
        if ema is not None and step == last:
            # The model of the run, fixed before anything is scored: the final average.
            from model_pipeline.train import export
            torch.save(ema, os.path.join(args.out, "final.pt"))
            export.export(export.gates(export.from_checkpoint(os.path.join(args.out, "final.pt"))),
                          os.path.join(args.out, "final.onnx"))
        scoring_start = time.time()
        if scored_sets and (step % args.select_every == 0 or step == last):
            scored = model
            if ema is not None:
                scored = make_model(args.arch)
                scored.load_state_dict(ema)
            for path, songs in scored_sets:
                gains = select_scores(scored, songs())
                row = list(gains.values())
                if not os.path.exists(path):
                    with open(path, "w") as f:
                        f.write("step," + ",".join(gains) + ",median\n")
                with open(path, "a") as f:
                    f.write(f"{step}," + ",".join(f"{g:.2f}" for g in row) + f",{np.median(row):.2f}\n")
                print(f"{os.path.basename(path)[:-4]} {step}: " + " ".join(f"{k} {g:+.2f}" for k, g in gains.items()),
                      flush=True)
            scoring_total += time.time() - scoring_start
            scoring_longest = max(scoring_longest, time.time() - scoring_start)
        if args.minutes is not None and step % args.every == 0 and step < last:
            # Go on only if the next checkpoint (and its scoring, if due) fits the budget.
            # (A scoring not yet seen in this stage counts as nothing.)
            elapsed = time.time() - start
            per_step = (elapsed - scoring_total) / (step - first + 1)
            nxt = min(step + args.every, last)
            scores_next = scored_sets and (nxt // args.select_every > step // args.select_every or nxt == last)
            need = per_step * (nxt - step) + (scoring_longest if scores_next else 0.0)
            if elapsed + need > args.minutes * 60:
                print(f"stage ends after step {step}: the next checkpoint would not fit in {args.minutes:g} minutes",
                      flush=True)
                break


if __name__ == "__main__":
    main()
