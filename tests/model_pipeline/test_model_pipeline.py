"""Tests of the model pipeline: evaluation, model generators, the networks and their training (run by ctest)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from model_pipeline.eval import real_songs
from model_pipeline.eval.onnx_numpy import load_model, run_graph
from model_pipeline.eval.score import baselines, sdr
from model_pipeline.eval.simulate import run_engine
from model_pipeline.eval.wavio import read_wav, write_wav
from model_pipeline.modelgen import make_quality_model

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

RATE = 44100


def tone(freq, seconds, pan=0.0, amp=0.3):
    t = np.arange(int(seconds * RATE)) / RATE
    x = amp * np.sin(2 * np.pi * freq * t)
    return np.stack([x * np.cos((pan + 1) * np.pi / 4), x * np.sin((pan + 1) * np.pi / 4)]) * np.sqrt(2)


def energy_ratio(out, ref, skip=RATE):
    """Energy of out relative to ref, leaving out the first second (context build-up)."""
    return float(np.sum(out[:, skip:] ** 2) / np.sum(ref[:, skip:] ** 2))


class SdrTest(unittest.TestCase):
    def test_known_values(self):
        rng = np.random.default_rng(1)
        s = rng.normal(size=(2, 1000))
        e = float(np.sum(s ** 2))
        cases = [("half the reference", 0.5 * s, 10 * np.log10(e / (0.25 * e))),
                 ("silence", np.zeros_like(s), 10 * np.log10((e + 1e-7) / (e + 1e-7))),
                 ("exact", s.copy(), 10 * np.log10((e + 1e-7) / 1e-7)),
                 ("negated", -s, 10 * np.log10(e / (4 * e)))]
        for name, est, want in cases:
            self.assertAlmostEqual(sdr(s, est), want, places=6, msg=name)

    def test_short_estimate_is_padded_with_silence(self):
        s = np.ones((2, 100))
        est = np.ones((2, 50))
        self.assertAlmostEqual(sdr(s, est), 10 * np.log10(200 / 100), places=6)

    def test_baselines(self):
        rng = np.random.default_rng(2)
        v = np.repeat(rng.normal(size=(1, 4000)), 2, axis=0)  # exactly centred
        side = rng.normal(size=4000)
        a = np.stack([side, -side])  # exactly anti-phase, so the centre holds no accompaniment
        clip = {"mixture": v + a, "vocals": v, "accompaniment": a}
        b = baselines(clip)
        self.assertGreater(sdr(v, b["centre"]["vocals"]), 100, "centre extraction of a centred source")
        self.assertGreater(sdr(a, b["centre"]["accompaniment"]), 100)
        g = np.sum(v * clip["mixture"]) / np.sum(clip["mixture"] ** 2)
        np.testing.assert_allclose(b["oracle gain"]["vocals"], g * clip["mixture"])
        self.assertLess(sdr(v, b["oracle gain"]["vocals"]), 10, "a constant gain cannot separate these")


class WavTest(unittest.TestCase):
    def test_float_round_trip_is_exact(self):
        x = np.random.default_rng(3).normal(size=(2, 777)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d:
            write_wav(os.path.join(d, "a.wav"), x, 48000)
            y, rate = read_wav(os.path.join(d, "a.wav"))
        self.assertEqual(rate, 48000)
        np.testing.assert_array_equal(y, x.astype(np.float64))


class EngineReplicaTest(unittest.TestCase):
    """The replica must return what the model says, sample-aligned with the input."""

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(4)
        n = 200_003  # not a whole number of hops
        spec = np.fft.rfft(rng.normal(size=(2, n)), axis=1)
        spec[:, -2000:] = 0  # no content near Nyquist, which the engine's transform drops
        cls.mix = (0.1 * np.fft.irfft(spec, n, axis=1)).astype(np.float32).astype(np.float64)

    def test_models_with_known_output(self):
        for chunk in (61440, 441000, 5000):
            for name, model, want_vocals in [("identity", lambda x: x, 1.0), ("half", lambda x: 0.5 * x, 0.5),
                                             ("zero", lambda x: 0.0 * x, 0.0)]:
                v, a, calls = run_engine(self.mix, model, chunk)
                self.assertEqual(v.shape, self.mix.shape)
                err = np.max(np.abs(v - want_vocals * self.mix))
                if want_vocals:
                    match = sdr(want_vocals * self.mix, v)
                    self.assertGreater(match, 60, f"{name} model, chunk {chunk}: only {match:.1f} dB, max error {err}")
                else:
                    self.assertEqual(err, 0.0, f"{name} model, chunk {chunk}: vocals off by {err}")
                np.testing.assert_allclose(v + a, self.mix, atol=1e-12, err_msg=f"{name}: stems must sum to the mix")

    def test_real_time_cadence_runs_the_model_every_60_frames(self):
        _, _, calls = run_engine(self.mix, lambda x: x, 61440)
        n = self.mix.shape[1]
        flushed = n + 2 * 4096 + (-n) % 1024  # the input plus the silent tail that pushes it out
        self.assertEqual(calls, int(np.ceil(flushed / 61440)), f"{calls} calls for {flushed} samples")


class QualityModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = make_quality_model.build()

    def test_generator_is_deterministic(self):
        self.assertEqual(self.model.SerializeToString(), make_quality_model.build().SerializeToString())

    def test_contract(self):
        g = self.model.graph
        self.assertEqual([(v.name, [d.dim_value for d in v.type.tensor_type.shape.dim]) for v in g.input],
                         [("mixture", [1, 4, 256, 2048])])
        self.assertEqual([(v.name, [d.dim_value for d in v.type.tensor_type.shape.dim]) for v in g.output],
                         [("vocals", [1, 4, 256, 2048])])
        self.assertLessEqual(self.model.opset_import[0].version, 17)

    def test_graph_matches_reference(self):
        rng = np.random.default_rng(5)
        x = (rng.normal(size=(1, 4, 256, 2048)) * rng.exponential(size=(1, 1, 256, 2048)) * 100).astype(np.float32)
        x[:, :, 40:60] = 0  # silent frames must give zeros, not NaN
        y = run_graph(self.model, {"mixture": x})[0]
        r = make_quality_model.reference(x)
        self.assertTrue(np.all(np.isfinite(y)))
        err = np.max(np.abs(y - r)) / np.max(np.abs(r))
        self.assertLess(err, 1e-5, f"graph and reference differ by {err:.3g} (relative)")
        self.assertEqual(float(np.max(np.abs(y[:, :, 40:60]))), 0.0)

    def test_separation_behaviour(self):
        seconds = 4.0
        # (what, signal, lower bound, upper bound of the vocal share of its energy)
        cases = [("centred sustained 440 Hz tone", tone(440, seconds), 0.8, 1.01),
                 ("hard-left 440 Hz tone", tone(440, seconds, pan=-1.0), 0.0, 0.02),
                 ("centred 70 Hz bass tone", tone(70, seconds), 0.0, 0.01)]
        clicks = np.zeros((2, int(seconds * RATE)))
        clicks[:, ::11025] = 0.8  # centred clicks, four a second
        cases.append(("centred clicks", clicks, 0.0, 0.1))
        for what, x, lo, hi in cases:
            v, _, _ = run_engine(x, make_quality_model.reference)
            share = energy_ratio(v, x)
            self.assertTrue(lo <= share <= hi, f"{what}: vocal share {share:.3f}, expected {lo}..{hi}")


class RealSongTest(unittest.TestCase):
    """Scoring of song folders: oracle, gain and the ideal-mask ceiling on known cases."""

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(6)
        n = 3 * RATE
        voice = tone(440, 3.0) * (1 + 0.5 * np.sin(2 * np.pi * 3 * np.arange(n) / RATE))
        band = np.fft.irfft(np.fft.rfft(rng.normal(size=(2, n)), axis=1) * (np.arange(n // 2 + 1) < n // 200), n, axis=1)
        cls.tmp = tempfile.TemporaryDirectory()
        d = os.path.join(cls.tmp.name, "song")
        os.makedirs(d)
        write_wav(os.path.join(d, "mixture.wav"), voice + 0.2 * band, 48000)
        write_wav(os.path.join(d, "vocals.wav"), voice, 48000)
        os.makedirs(os.path.join(cls.tmp.name, "not-a-song"))
        cls.song = real_songs.load_songs(cls.tmp.name)[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_folder_loads_at_its_rate_and_resampled(self):
        self.assertEqual(len(real_songs.load_songs(self.tmp.name)), 1, "a folder without stems is no song")
        self.assertEqual(self.song["rate"], 48000)
        np.testing.assert_allclose(self.song["vocals"] + self.song["accompaniment"], self.song["mixture"])
        resampled = real_songs.load_songs(self.tmp.name, RATE)[0]
        self.assertEqual(resampled["rate"], RATE)
        self.assertEqual(resampled["mixture"].shape[1], round(self.song["mixture"].shape[1] * RATE / 48000))

    def test_gain_over_the_oracle(self):
        s = self.song
        g = np.sum(s["vocals"] * s["mixture"]) / np.sum(s["mixture"] ** 2)
        cases = [("oracle gain itself", g * s["mixture"], -1e-9, 1e-9),
                 ("the true vocals", s["vocals"], 60, np.inf),
                 ("silence", np.zeros_like(s["mixture"]), -np.inf, 0)]
        for what, est, lo, hi in cases:
            r = real_songs.scores(s, est)
            self.assertTrue(lo <= r["gain"] <= hi, f"{what}: gain {r['gain']:.2f}")
            self.assertAlmostEqual(r["accompaniment"] - r["oracle_accompaniment"], r["gain"], places=6,
                                   msg=f"{what}: one error signal, one gain for both stems")

    def test_ideal_ratio_mask_separates_disjoint_sources(self):
        r = real_songs.scores(self.song, real_songs.ideal_ratio_mask(self.song))
        self.assertGreater(r["gain"], 15, f"a tone over low noise: ceiling {r['gain']:.1f} dB over the oracle")

    def test_voice_recovered_per_band(self):
        n = 2 * RATE
        voice = np.random.default_rng(8).normal(size=(2, n)) * 0.1
        f = np.fft.rfftfreq(n, 1 / RATE)
        song = {"rate": RATE, "vocals": voice, "mixture": voice, "accompaniment": np.zeros_like(voice)}
        low = np.fft.irfft(np.fft.rfft(voice, axis=1) * (f < 1000), n, axis=1)
        names = [b[0] for b in real_songs.BANDS]
        # (estimate, share recovered per band, SDR per band or None)
        cases = [("the voice itself", voice, [1, 1, 1, 1, 1], [60] * 5),
                 ("half of it", 0.5 * voice, [0.5] * 5, [6.02] * 5),
                 ("only its part below 1 kHz", low, [1, 1, 0, 0, 0], None),
                 ("shorter than the song", voice[:, :n // 2], [0.5] * 5, None)]
        for what, est, shares, sdrs in cases:
            r = real_songs.band_recovery(song, est)
            self.assertEqual(list(r), names)
            for band, share in zip(names, shares):
                self.assertAlmostEqual(r[band]["recovered"], share, delta=0.03, msg=f"{what}, {band}")
            for band, want in zip(names, sdrs or []):
                if want >= 60:
                    self.assertGreater(r[band]["sdr"], want, f"{what}, {band}")
                else:
                    self.assertAlmostEqual(r[band]["sdr"], want, delta=0.05, msg=f"{what}, {band}")

    def test_stft_round_trip(self):
        x = self.song["mixture"][:, :50_000]
        y = real_songs.istft(real_songs.stft(x), x.shape[1])
        self.assertGreater(sdr(x, y), 60)


try:
    import torch
except ImportError:
    torch = None


@unittest.skipIf(torch is None, "needs python3-torch")
class LearnedGraphTest(unittest.TestCase):
    """The numpy graph runner agrees with torch on an exported network (random weights)."""

    def test_exported_networks_match_torch(self):
        from model_pipeline.train import export, net
        torch.set_num_threads(1)
        rng = np.random.default_rng(8)
        x = (rng.normal(size=(1, 4, 256, 2048)) * rng.exponential(size=(1, 1, 256, 2048)) * 10).astype(np.float32)
        for name in ("Separator", "FullBandSeparator", "BandTimeSeparator"):
            torch.manual_seed(3)
            model = export.gates(getattr(net, name)())
            for m in model.modules():
                if isinstance(m, torch.nn.BatchNorm2d):  # statistics away from 0 / 1, so folding matters
                    m.running_mean.uniform_(-0.5, 0.5)
                    m.running_var.uniform_(0.5, 2.0)
            if hasattr(model, "peak_weight"):
                with torch.no_grad():
                    model.peak_weight.normal_(0, 0.3)
            for m in model.modules():
                if isinstance(m, net.Residual):  # blocks that start near the identity, made to count
                    with torch.no_grad():
                        m.body[-1].weight.normal_(0, 0.1)
            with tempfile.TemporaryDirectory() as d:
                export.export(model, os.path.join(d, "m.onnx"))
                y = load_model(os.path.join(d, "m.onnx"))(x)
            model.export_matmul = False
            with torch.no_grad():
                r = model(torch.from_numpy(x)).numpy()
            self.assertLess(float(np.max(np.abs(y - r)) / np.max(np.abs(r))), 1e-5, name)


class SharpenTest(unittest.TestCase):
    """Raising an exported model's mask to a whole power."""

    @staticmethod
    def masked_model():
        from onnx import TensorProto, helper
        io = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 3, 5]) for n in ("mixture", "vocals")]
        nodes = [helper.make_node("Sigmoid", ["mixture"], ["mask"]), helper.make_node("Mul", ["mixture", "mask"], ["vocals"])]
        return helper.make_model(helper.make_graph(nodes, "g", [io[0]], [io[1]]))

    def test_output_is_mixture_times_the_mask_to_the_power(self):
        from model_pipeline.train.sharpen import sharpen
        x = np.random.default_rng(5).normal(size=(1, 4, 3, 5)).astype(np.float32) * 3
        mask = 1 / (1 + np.exp(-x.astype(np.float64)))
        for power in (1, 2, 3, 4, 7):
            y = run_graph(sharpen(self.masked_model(), power), {"mixture": x})[0]
            np.testing.assert_allclose(y, x * mask ** power, rtol=1e-5, atol=1e-7, err_msg=str(power))

    def test_rejects_what_it_cannot_sharpen(self):
        from onnx import helper
        from model_pipeline.train.sharpen import sharpen
        model = self.masked_model()
        for power in (0, 2.5):
            with self.assertRaises(ValueError):
                sharpen(model, power)
        model.graph.node[1].CopyFrom(helper.make_node("Add", ["mixture", "mask"], ["vocals"]))
        with self.assertRaises(ValueError):
            sharpen(model, 2)


class WienerStageTest(unittest.TestCase):
    """The multichannel Wiener stage appended to an exported model."""

    @staticmethod
    def fixed_mask_model(mask):
        """vocals = mixture x mask, the mask a constant broadcast to 1 x 4 x T x F."""
        from onnx import TensorProto, helper, numpy_helper
        shape = [1, 4, mask.shape[-2], mask.shape[-1]]
        io = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("mixture", "vocals")]
        init = numpy_helper.from_array(mask.astype(np.float32), "mask")
        nodes = [helper.make_node("Mul", ["mixture", "mask"], ["vocals"])]
        return helper.make_model(helper.make_graph(nodes, "g", [io[0]], [io[1]], [init]))

    @staticmethod
    def stereo(left, right):
        """Complex T x F channels -> the model layout."""
        return np.stack([left.real, left.imag, right.real, right.imag])[None].astype(np.float32)

    def filtered(self, model, x):
        from model_pipeline.train.wiener import add_wiener
        return run_graph(add_wiener(model), {"mixture": x})[0]

    def test_graph_matches_the_complex_filter(self):
        from model_pipeline.train.wiener import reference
        rng = np.random.default_rng(3)
        x = (rng.normal(size=(1, 4, 12, 7)) * 50).astype(np.float32)
        x[:, :, :3] = 0  # a window that starts in silence, as the plug-in's first calls do
        mask = rng.uniform(0, 1, size=(1, 4, 12, 7))
        y = self.filtered(self.fixed_mask_model(mask), x)
        np.testing.assert_allclose(y, reference(x, x * mask.astype(np.float32)), rtol=1e-3, atol=1e-3)

    def test_one_image_keeps_the_networks_mask_and_silence_stays_silent(self):
        rng = np.random.default_rng(4)
        left = rng.normal(size=(10, 6)) + 1j * rng.normal(size=(10, 6))
        x = self.stereo(left, (0.4 - 0.2j) * left)  # everything panned alike
        mask = rng.uniform(0.05, 0.95, size=(1, 1, 10, 6))
        y = self.filtered(self.fixed_mask_model(mask), x)
        np.testing.assert_allclose(y, x * mask, rtol=2e-3, atol=1e-6)
        silent = self.filtered(self.fixed_mask_model(mask), np.zeros_like(x))
        self.assertTrue(np.all(silent == 0))

    def test_separate_images_remove_leakage(self):
        # Voice on the left, band on the right; the network leaks 30 % of the band into
        # the vocals. The band's own image tells the stage to take it back out.
        from onnx import numpy_helper
        rng = np.random.default_rng(6)
        voice = rng.normal(size=(16, 8)) + 1j * rng.normal(size=(16, 8))
        band = rng.normal(size=(16, 8)) + 1j * rng.normal(size=(16, 8))
        x = self.stereo(voice + 0.1 * band, 0.1 * voice + band)
        truth = self.stereo(voice, 0.1 * voice)
        leaky = self.stereo(voice + 0.03 * band, 0.1 * voice + 0.3 * band)
        model = self.fixed_mask_model(np.ones((1, 1, 16, 8)))
        model.graph.node[0].op_type = "Add"  # vocals = mixture + offset, fixed to the leaky estimate
        model.graph.initializer[0].CopyFrom(numpy_helper.from_array(leaky - x, "mask"))
        y = self.filtered(model, x)
        before = np.sum((leaky - truth) ** 2)
        self.assertLess(np.sum((y - truth) ** 2), 0.5 * before)


@unittest.skipIf(torch is None, "needs python3-torch")
class MultitrackTrainingTest(unittest.TestCase):
    """Training from song folders in the common multitrack layout, as the only source."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        rng = np.random.default_rng(9)
        n = 4 * RATE
        voice = tone(330, 4.0)
        bass = tone(82, 4.0, amp=0.2)
        # Song a: mixture and vocals given. Song b: no mixture, stems to sum, one of them FLAC
        # and mono at 48 kHz. A folder without vocals is not a song.
        os.makedirs(os.path.join(root, "a"))
        write_wav(os.path.join(root, "a", "mixture.wav"), voice + bass, RATE)
        write_wav(os.path.join(root, "a", "vocals.wav"), voice, RATE)
        os.makedirs(os.path.join(root, "b"))
        write_wav(os.path.join(root, "b", "vocals.wav"), 0.5 * voice, RATE)
        write_wav(os.path.join(root, "b", "bass.wav"), bass, RATE)
        drums = (rng.random(int(4 * 48000)) < 0.001).astype(np.float64) * 0.5
        write_wav(os.path.join(cls.tmp.name, "drums48.wav"), drums[None], 48000)
        subprocess.run(["sox", os.path.join(cls.tmp.name, "drums48.wav"), "-b", "24",
                        os.path.join(root, "b", "drums.flac")], check=True)
        os.remove(os.path.join(cls.tmp.name, "drums48.wav"))
        os.makedirs(os.path.join(root, "c"))
        write_wav(os.path.join(root, "c", "mixture.wav"), bass, RATE)
        cls.n = n

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_folders_load_as_mixture_and_vocals(self):
        from model_pipeline.train.train import load_multitrack
        clips = load_multitrack(self.tmp.name)
        self.assertEqual(len(clips), 2, "two folders hold vocals")
        (ma, va), (mb, vb) = clips
        np.testing.assert_allclose(ma - va, tone(82, 4.0, amp=0.2), atol=1e-6)
        self.assertEqual(mb.shape[0], 2, "a mono stem is doubled to both channels")
        acc_b = mb - vb
        np.testing.assert_allclose(vb, 0.5 * tone(330, 4.0), atol=1e-6)
        # The other stems summed: bass plus the drums resampled from 48 kHz.
        drums = acc_b - tone(82, 4.0, amp=0.2)[:, :acc_b.shape[1]]
        self.assertTrue(np.allclose(drums[0], drums[1], atol=1e-6))
        self.assertGreater(np.max(np.abs(drums)), 0.1, "the FLAC stem is part of the mixture")

    def test_one_command_trains_and_exports_from_folders_only(self):
        from model_pipeline.train import export, net
        # The larger network with its settling schedule: accumulated batches, averaged weights.
        for arch, extra, cls in [("fullband", [], net.FullBandSeparator),
                                 ("bandtime", ["--accum", "2", "--ema", "0.9"], net.BandTimeSeparator)]:
            with self.subTest(arch=arch):
                out = os.path.join(self.tmp.name, "run-" + arch)
                cmd = [sys.executable, "-m", "model_pipeline.train.train", "-", out, "--multitrack", self.tmp.name,
                       "--arch", arch, "--steps", "2", "--every", "1", "--batch", "2", "--crop", "12"] + extra
                subprocess.run(cmd, check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assertTrue(os.path.exists(os.path.join(out, "step_00002.pt")))
                with open(os.path.join(out, "curve.csv")) as f:
                    self.assertEqual(f.readline().strip(), "step,seconds,learning_rate,loss_db")
                # Resuming after the last step trains nothing more and keeps the checkpoint.
                before = os.path.getmtime(os.path.join(out, "step_00002.pt"))
                log = subprocess.run(cmd, check=True, cwd=ROOT, capture_output=True, text=True).stdout
                self.assertIn("resuming after step 2", log)
                self.assertEqual(os.path.getmtime(os.path.join(out, "step_00002.pt")), before)
                model = export.from_checkpoint(os.path.join(out, "step_00002.pt"))
                self.assertIs(type(model), cls)
                onnx_path = os.path.join(out, "m.onnx")
                export.export(model, onnx_path)
                y = load_model(onnx_path)(np.ones((1, 4, 256, 2048), np.float32))
                self.assertEqual(y.shape, (1, 4, 256, 2048))
                self.assertTrue(np.all(np.isfinite(y)))
                # With averaged weights the run's model is its final average, exported at the end.
                self.assertEqual(os.path.exists(os.path.join(out, "final.onnx")), "--ema" in extra)

    def test_resumed_run_equals_an_uninterrupted_one(self):
        """Accumulated batches and the moving average carry over a restart exactly, also when
        the second stage runs elsewhere (a fresh output folder) from the one state file."""
        def run(out, *stops, state=None):
            for i, stop in enumerate(stops):
                folder = f"{out}-{i}" if state else out
                subprocess.run([sys.executable, "-m", "model_pipeline.train.train", "-", folder, "--multitrack",
                                self.tmp.name, "--arch", "bandtime", "--steps", "4", "--every", "2", "--batch", "1",
                                "--crop", "8", "--accum", "2", "--ema", "0.5", "--stop", str(stop)]
                               + (["--state", state] if state else []),
                               check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return torch.load(os.path.join(folder, "final.pt")), torch.load(state or os.path.join(out, "last.pt"))["model"]
        state = os.path.join(self.tmp.name, "state", "run.pt")
        (ema_a, raw_a), (ema_b, raw_b) = run(os.path.join(self.tmp.name, "whole"), 4), \
            run(os.path.join(self.tmp.name, "parts"), 2, 4, state=state)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "parts-0", "last.pt")), "one state file")
        for name, a, b in [("average", ema_a, ema_b), ("weights", raw_a, raw_b)]:
            self.assertEqual(sorted(a), sorted(b))
            for k in a:
                self.assertTrue(torch.equal(a[k], b[k]), f"{name}: {k} differs after a restart")
        self.assertFalse(all(torch.equal(ema_a[k], raw_a[k]) for k in ema_a), "the average is not the last weights")

    def test_a_stage_ends_within_its_minutes_and_the_next_one_logs_each_step_once(self):
        out = os.path.join(self.tmp.name, "budget")
        cmd = [sys.executable, "-m", "model_pipeline.train.train", "-", out, "--multitrack", self.tmp.name,
               "--arch", "bandtime", "--steps", "60", "--every", "25", "--batch", "1", "--crop", "8"]
        log = subprocess.run(cmd + ["--minutes", "0"], check=True, cwd=ROOT, capture_output=True, text=True).stdout
        self.assertIn("stage ends after step 25", log)
        self.assertEqual(torch.load(os.path.join(out, "last.pt"))["step"], 25)
        self.assertFalse(os.path.exists(os.path.join(out, "step_00050.pt")))
        # A stage killed between checkpoints has logged steps the state does not hold,
        # the last row maybe torn.
        with open(os.path.join(out, "curve.csv"), "a") as f:
            f.write("50,9,0.001,-3.000\n2")
        subprocess.run(cmd + ["--minutes", "600"], check=True, cwd=ROOT, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(os.path.join(out, "curve.csv")) as f:
            steps = [int(line.split(",")[0]) for line in f.readlines()[1:]]
        self.assertEqual(steps, [25, 50])
        self.assertEqual(torch.load(os.path.join(out, "last.pt"))["step"], 60)

    def test_run_starts_from_saved_weights(self):
        """A later run goes on from a saved model (weights only, no optimiser state)."""
        from model_pipeline.train import net
        torch.manual_seed(21)
        saved = net.BandTimeSeparator().state_dict()
        path = os.path.join(self.tmp.name, "saved.pt")
        torch.save(saved, path)
        out = os.path.join(self.tmp.name, "from-saved")
        # With a learning rate of 0 the step changes no weight (only the norms' statistics).
        subprocess.run([sys.executable, "-m", "model_pipeline.train.train", "-", out, "--multitrack", self.tmp.name,
                        "--arch", "bandtime", "--init", path, "--steps", "1", "--batch", "1", "--crop", "8",
                        "--lr", "0"], check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = torch.load(os.path.join(out, "step_00001.pt"))
        fresh = net.BandTimeSeparator().state_dict()
        for name, _ in net.BandTimeSeparator().named_parameters():
            self.assertTrue(torch.equal(after[name], saved[name]), name)
        self.assertFalse(all(torch.equal(fresh[k], saved[k]) for k, _ in net.BandTimeSeparator().named_parameters()))


def sung_excerpt(rng, n, f0):
    """A centred harmonic voice with vibrato and swells over a panned bass and noise."""
    t = np.arange(n) / RATE
    phase = 2 * np.pi * np.cumsum(f0 * (1 + 0.01 * np.sin(2 * np.pi * 5.5 * t))) / RATE
    v = sum(np.sin(k * phase) / k for k in range(1, 10)) * 0.2 * (0.6 + 0.4 * np.sin(2 * np.pi * 1.3 * t))
    bass = 0.3 * np.sin(2 * np.pi * 55 * t)
    noise = np.convolve(rng.normal(size=n), np.ones(8) / 8, mode="same") * 0.05
    voc = np.stack([v, v])
    return voc + np.stack([bass + noise, 0.5 * bass - noise]), voc


@unittest.skipIf(torch is None, "needs python3-torch")
class BandTimeNetworkTest(unittest.TestCase):
    """The larger network: its export meets the model contract and the size limit, and it learns."""

    def test_export_meets_the_contract(self):
        import onnx
        from model_pipeline.modelgen.check_model_contract import problems_of
        from model_pipeline.train import export, net
        torch.set_num_threads(1)
        torch.manual_seed(4)
        model = export.gates(net.BandTimeSeparator())
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.onnx")
            export.export(model, path)
            size = os.path.getsize(path)
            m = onnx.load(path)
        self.assertEqual(problems_of(m), [])
        self.assertLessEqual(max(o.version for o in m.opset_import if o.domain in ("", "ai.onnx")), 17)
        self.assertLessEqual(size, 30_000_000, "the committed model limit")
        weights = sum(p.numel() for p in model.parameters())
        self.assertGreater(weights, 10 * sum(p.numel() for p in net.FullBandSeparator().parameters()),
                           "the point of this network is its capacity")

    def test_the_whole_training_state_fits_one_committable_file(self):
        from model_pipeline.train import net, train
        torch.set_num_threads(1)
        torch.manual_seed(3)
        model = net.BandTimeSeparator()
        opt = torch.optim.Adam(model.parameters(), lr=1e-3)
        x = torch.randn(1, 4, 8, net.FULL_BINS)
        model.masks(x).mean().backward()
        opt.step()  # Adam's two moments per weight now exist
        state = {"model": model.state_dict(), "ema": {k: v.clone() for k, v in model.state_dict().items()},
                 "opt": opt.state_dict(), "rng": np.random.default_rng(1).bit_generator.state,
                 "torch_rng": torch.get_rng_state(), "step": 1}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "state", "run.pt")
            train.save_state(path, state)
            self.assertLessEqual(os.path.getsize(path), train.STATE_LIMIT)
            back = torch.load(path)
            self.assertTrue(torch.equal(back["opt"]["state"][0]["exp_avg_sq"], opt.state_dict()["state"][0]["exp_avg_sq"]))
            limit = train.STATE_LIMIT
            try:
                train.STATE_LIMIT = os.path.getsize(path) // 2
                with self.assertRaises(SystemExit):
                    train.save_state(path, state)
            finally:
                train.STATE_LIMIT = limit
            self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["run.pt"], "the previous state stays, alone")

    def test_a_few_steps_reduce_the_loss(self):
        from model_pipeline.train import net, train
        torch.set_num_threads(1)
        rng = np.random.default_rng(12)
        crop = 16
        n = (crop - 1) * 1024 + 4096
        pairs = [sung_excerpt(rng, n, f0) for f0 in (220.0, 310.0)]
        mix, voc = (torch.tensor(np.stack([p[i] for p in pairs]), dtype=torch.float32) for i in (0, 1))
        torch.manual_seed(1)
        model = net.BandTimeSeparator()
        opt = torch.optim.Adam(model.parameters(), lr=3e-3)
        losses = []
        for _ in range(20):
            loss = train.loss_fn(model, mix, voc, net.FULL_BINS, crop, crop - 2)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(loss.item())
        self.assertLess(losses[-1], losses[0] - 6, f"loss {losses[0]:.1f} -> {losses[-1]:.1f} dB")


@unittest.skipIf(torch is None, "needs python3-torch")
class TrainingMixTest(unittest.TestCase):
    """The excerpts the training mixes: stems that add up, and what each option changes."""

    def excerpts(self, **options):
        from model_pipeline.train.train import Batcher
        rng = np.random.default_rng(14)
        n = 3 * RATE
        clip = (rng.normal(0, 0.1, (2, n)).astype(np.float32), rng.normal(0, 0.05, (2, n)).astype(np.float32))
        clip = (clip[0] + clip[1], clip[1])  # (mixture, vocals): white accompaniment and vocals
        b = Batcher([clip], [], [], 24, 8, np.random.default_rng(3), 0.0, **options)
        return [b.excerpt() for _ in range(8)]

    def test_vintage_excerpts_are_band_limited_stems_and_all(self):
        def shares(excerpts):
            """Per excerpt and stem (mixture, vocals): energy share above 12 kHz and below 40 Hz."""
            out = []
            for stems in excerpts:
                row = []
                for x in stems:
                    p = np.abs(np.fft.rfft(x, axis=1)) ** 2
                    f = np.fft.rfftfreq(x.shape[1], 1 / RATE)
                    row.append((p[:, f > 12000].sum() / p.sum(), p[:, f < 40].sum() / (p.sum() + 1e-30)))
                out.append(row)
            return np.array(out)  # excerpt x stem x (top, bottom)
        plain, vintage = shares(self.excerpts()), shares(self.excerpts(p_vintage=1.0))
        voiced = plain[:, 1, 0] > 0  # excerpts with vocals (some have none)
        self.assertGreater(voiced.sum(), 4)
        self.assertGreater(plain[:, 0, 0].min(), 0.3, "white noise: half of the energy above 12 kHz")
        for stem, rows in (("mixture", slice(None)), ("vocals", voiced)):
            self.assertLess(vintage[rows, 1 if stem == "vocals" else 0, 0].max(), 0.2 * plain[:, 0, 0].min(),
                            f"{stem}: the top of the spectrum is cut")
            self.assertLess(vintage[rows, 1 if stem == "vocals" else 0, 1].max(), 0.1 * plain[:, 0, 1].min(),
                            f"{stem}: so is the bottom")

    def batcher(self, seed=3, **options):
        from model_pipeline.train.train import Batcher
        rng = np.random.default_rng(14)
        n = 3 * RATE
        acc, voc = rng.normal(0, 0.1, (2, n)), rng.normal(0, 0.05, (2, n))
        clip = ((acc + voc).astype(np.float32), voc.astype(np.float32))
        return Batcher([clip], [], [], 24, 8, np.random.default_rng(seed), 0.0, **options)

    def test_runs_without_the_new_material_draw_the_excerpts_they_always_drew(self):
        """train.sh must rebuild the committed default: with the orchestra and the bleed off
        (even when offered), a seed gives the excerpts it gave before they existed. The
        figures are what that earlier code drew here (a cross term of each excerpt's stems)."""
        before = {(): [0.117193698, 1.197881294, -0.087514935, 0.505995105, -0.196328267, 2.404348866],
                  (("p_mono", 0.1), ("p_narrow", 0.1), ("p_vintage", 0.2)):
                      [1.211706784, 1.618151777, -0.010829204, -0.365087695, 0.747928364, 0.669242127]}
        offered = dict(drums=[tone(100, 1.0)], orchestral=[(tone(300, 5.0), tone(600, 5.0))], classical=[tone(500, 5.0)])
        for options, expected in before.items():
            for extra in ({}, offered):
                b = self.batcher(**dict(options), **extra)
                drawn = [float(np.sum(m[0] * v[1])) for m, v in (b.excerpt() for _ in range(len(expected)))]
                np.testing.assert_allclose(drawn, expected, rtol=1e-6, atol=1e-8, err_msg=f"{options} {sorted(extra)}")

    def test_bleed_puts_the_kit_in_the_band_and_a_late_thin_copy_on_the_vocals(self):
        kit = np.random.default_rng(5).normal(0, 0.2, (2, RATE))  # a white-noise "kit"
        b = self.batcher(drums=[kit], p_bleed=1.0)
        rng = np.random.default_rng(8)
        n = b.length
        for case in range(6):
            acc, voc = rng.normal(0, 0.1, (2, n)), rng.normal(0, 0.03, (2, n))
            acc_out, voc_out = b.bleed(acc, voc)
            band_kit, leak = acc_out - acc, voc_out - voc
            self.assertTrue(-7 < 10 * np.log10(np.mean(band_kit ** 2) / np.mean(acc ** 2)) < 1, "kit level in the band")
            np.testing.assert_allclose(leak[0], leak[1], err_msg="one microphone")
            c = np.fft.irfft(np.fft.rfft(leak[0]) * np.conj(np.fft.rfft(band_kit.mean(axis=0))), n)
            lag = int(np.argmax(c))
            self.assertTrue(0.002 * RATE - 1 <= lag <= 0.010 * RATE + 1, f"case {case}: leak {lag} samples late")
            level = 10 * np.log10(np.mean(leak ** 2) / np.mean(band_kit ** 2))
            self.assertTrue(-32 < level < -12, f"case {case}: leak {level:.1f} dB under the kit")
            spectrum = np.abs(np.fft.rfft(leak[0])) ** 2
            f = np.fft.rfftfreq(n, 1 / RATE)
            self.assertLess(spectrum[f < 60].mean(), 0.1 * spectrum[(f > 1000) & (f < 3000)].mean(), "no lows")
            self.assertLess(spectrum[f > 16000].mean(), 0.1 * spectrum[(f > 1000) & (f < 3000)].mean(), "no highs")
        silent = self.batcher(drums=[kit], p_bleed=1.0)
        silent.clips = [(silent.clips[0][0] - silent.clips[0][1], np.zeros_like(silent.clips[0][1]))]
        for mix, voc in (silent.excerpt() for _ in range(8)):
            self.assertEqual(np.abs(voc).max(), 0.0, "no voice, no vocal microphone to leak into")

    def test_remixed_real_excerpts_put_one_songs_vocals_over_anothers_accompaniment(self):
        def share(x, freq):
            p = np.abs(np.fft.rfft(x.mean(axis=0))) ** 2
            f = np.fft.rfftfreq(x.shape[1], 1 / RATE)
            return p[np.abs(f - freq) < 20].sum() / p.sum()
        songs = [(tone(a, 8.0) + tone(v, 8.0), tone(v, 8.0)) for a, v in ((200, 700), (300, 1100))]
        pairs = []
        for p_remix in (0.0, 1.0):
            b = self.batcher(real=songs, p_real=1.0, p_remix=p_remix)
            for _ in range(40):
                mix, voc = b.excerpt()
                acc = mix - voc
                a = next(f for f in (200, 300) if share(acc, f) > 0.9)
                v = next(f for f in (700, 1100) if share(voc, f) > 0.9)
                pairs.append((p_remix, a, v))
                if p_remix:
                    level = 10 * np.log10(np.mean(voc ** 2) / np.mean(acc ** 2))
                    self.assertTrue(-18.5 < level < 2.5, f"vocals {level:.1f} dB against the accompaniment")
        own = {(200, 700), (300, 1100)}
        self.assertTrue(all((a, v) in own for p, a, v in pairs if not p), "without remixing a song keeps its vocals")
        crossed = sum((a, v) not in own for p, a, v in pairs if p)
        self.assertTrue(10 < crossed < 30, f"{crossed} of 40 remixed excerpts over the other song")

    def test_orchestral_excerpts_put_a_classical_voice_or_the_choir_over_the_orchestra(self):
        def share(x, freq):
            p = np.abs(np.fft.rfft(x.mean(axis=0))) ** 2
            f = np.fft.rfftfreq(x.shape[1], 1 / RATE)
            return p[np.abs(f - freq) < 20].sum() / p.sum()
        orchestra, choir, soprano = tone(300, 6.0), tone(600, 6.0), tone(900, 6.0)
        b = self.batcher(orchestral=[(orchestra + choir, choir)], classical=[soprano], p_orchestral=1.0)
        sources = []
        for _ in range(40):
            mix, voc = b.excerpt()
            acc = mix - voc
            self.assertGreater(share(acc, 300), 0.99, "the accompaniment is the orchestra")
            who = "soprano" if share(voc, 900) > 0.99 else "choir" if share(voc, 600) > 0.99 else "?"
            sources.append(who)
            if who == "soprano":
                level = 10 * np.log10(np.mean(voc ** 2) / np.mean(acc ** 2))
                self.assertTrue(-10.5 < level < 4.5, f"voice {level:.1f} dB against the orchestra")
        self.assertNotIn("?", sources)
        self.assertTrue(20 < sources.count("soprano") < 40, f"{sources.count('soprano')} of 40 classical")


def has_program(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep))


@unittest.skipUnless(has_program("ffmpeg"), "needs ffmpeg")
class TrainRealTest(unittest.TestCase):
    """The validation songs on a stand-in folder: decoding, excerpts where someone sings, and
    that no option lets them into training."""

    @classmethod
    def setUpClass(cls):
        from model_pipeline.train import real_data
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "songs")
        names = sorted(real_data.VALIDATION) + ["not-in-the-split"]
        # Each song sings its own pitch, so a song's stems are known wherever they end up.
        cls.pitch = {name: 200.0 + 60 * i for i, name in enumerate(names)}
        t = np.arange(int(1.5 * 48000)) / 48000
        for name in names:
            os.makedirs(os.path.join(cls.root, name))
            voice = 0.3 * np.sin(2 * np.pi * cls.pitch[name] * t)
            stems = {"vocals": np.stack([voice, voice]),
                     "accompaniment": np.stack([0.2 * np.sin(2 * np.pi * 60 * t), 0.1 * np.sin(2 * np.pi * 90 * t)])}
            for stem, x in stems.items():
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "-",
                                "-c:a", "libopus", "-b:a", "96k", os.path.join(cls.root, name, stem + ".opus")],
                               input=x.T.astype(np.float32).tobytes(), check=True)
        # A user's own song in the multitrack layout, the training material of the runs below.
        cls.mine = os.path.join(cls.tmp.name, "mine")
        os.makedirs(os.path.join(cls.mine, "song"))
        write_wav(os.path.join(cls.mine, "song", "mixture.wav"), tone(330, 3.0) + tone(82, 3.0, amp=0.2), RATE)
        write_wav(os.path.join(cls.mine, "song", "vocals.wav"), tone(330, 3.0), RATE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def peak_hz(self, x):
        magnitude = np.abs(np.fft.rfft(x[0] * np.hanning(x.shape[1])))
        return np.argmax(magnitude) * RATE / x.shape[1]

    def test_all_five_validate_and_decode_at_the_model_rate(self):
        from model_pipeline.train import real_data
        songs = real_data.load_split("validation", self.root)
        again = real_data.load_split("validation", self.root)
        self.assertEqual(len(real_data.VALIDATION), 5)
        self.assertEqual([s["name"] for s in songs], list(real_data.VALIDATION))
        for song in songs:
            name = song["name"]
            self.assertEqual(song["rate"], RATE)
            self.assertLess(abs(song["mixture"].shape[1] - 1.5 * RATE), 0.02 * RATE, f"{name}: length")
            np.testing.assert_array_equal(song["mixture"], song["vocals"] + song["accompaniment"])
            self.assertLess(abs(self.peak_hz(song["vocals"]) - self.pitch[name]), 3, f"{name}: its own vocals")
        for a, b in zip(songs, again):
            np.testing.assert_array_equal(a["mixture"], b["mixture"], err_msg="decoding is not deterministic")
        with self.assertRaises(ValueError):
            real_data.load_split("train", self.root)  # there is no training part any more

    def test_missing_song_is_an_error(self):
        from model_pipeline.train import real_data
        with tempfile.TemporaryDirectory() as d:
            for name in real_data.VALIDATION[1:]:
                os.symlink(os.path.join(self.root, name), os.path.join(d, name))
            with self.assertRaises(FileNotFoundError):
                real_data.load_split("validation", d)

    def test_validation_songs_are_refused_as_training_input(self):
        from model_pipeline.train import real_data
        converted = os.path.join(self.tmp.name, "converted")  # a copy of one song under another root
        os.makedirs(os.path.join(converted, "Sodium"), exist_ok=True)
        linked = os.path.join(self.tmp.name, "linked")  # another name for the validation folder
        if not os.path.exists(linked):
            os.symlink(self.root, linked)
        refused = [self.root, os.path.join(self.root, "caesium"), os.path.join(self.root, "not-in-the-split"),
                   os.path.join(self.root, "hydrogen", "vocals.opus"), linked, converted,
                   os.path.join(converted, "Sodium"), real_data.DEFAULT_ROOT]
        for path in refused:
            with self.subTest(path=path), self.assertRaises(real_data.ValidationSongError):
                real_data.refuse_validation(path, [self.root])
        for path in (self.mine, os.path.join(self.mine, "song"), self.tmp.name + "-elsewhere"):
            real_data.refuse_validation(path, [self.root])  # no error

    def test_excerpts_start_where_someone_sings(self):
        from model_pipeline.train import real_data
        voice = np.zeros((2, 100 * 1024))
        voice[:, 60 * 1024:80 * 1024] = 0.1  # sings in blocks 60..79 only
        starts = real_data.singing_starts(voice, 10 * 1024, 1024)
        self.assertTrue(len(starts) > 0 and set(starts // 1024) <= set(range(51, 80)), starts // 1024)
        self.assertTrue({55, 60, 70} <= set(starts // 1024))

    def test_scoring_tool_reads_the_validation_songs(self):
        songs = real_songs.load_split_songs("validation", self.root, RATE)
        from model_pipeline.train import real_data
        self.assertEqual([s["name"] for s in songs], list(real_data.VALIDATION))
        for s in songs:
            self.assertEqual(s["mixture"].dtype, np.float64)
            self.assertGreater(real_songs.scores(s, s["vocals"])["gain"], 60, "the exact vocals")
        self.assertEqual(real_songs.load_split_songs("validation", self.root)[0]["rate"], 48000, "the stems' own rate")

    @unittest.skipIf(torch is None, "needs python3-torch")
    def test_training_scores_the_validation_songs_and_refuses_them_as_material(self):
        from model_pipeline.train import real_data
        out = os.path.join(self.tmp.name, "run")
        base = [sys.executable, "-m", "model_pipeline.train.train", "-", out, "--validation", self.root,
                "--arch", "bandtime", "--steps", "2", "--select-every", "2", "--batch", "2", "--crop", "12"]
        log = subprocess.run(base + ["--multitrack", self.mine], check=True, cwd=ROOT, capture_output=True,
                             text=True).stdout
        with open(os.path.join(out, "validation.csv")) as f:
            rows = [line.strip().split(",") for line in f]
        self.assertIn("0 real songs", log)
        self.assertEqual(rows[0], ["step", *real_data.VALIDATION, "median"])
        self.assertEqual(rows[1][0], "2")
        self.assertTrue(all(np.isfinite(float(v)) for v in rows[1][1:]))
        # The same songs offered as the user's own multitracks stop the run before it trains.
        for extra in (["--multitrack", self.root], ["--multitrack", self.mine, "--voices", self.root]):
            with self.subTest(extra=extra):
                r = subprocess.run(base[:4] + [os.path.join(self.tmp.name, "refused")] + base[5:] + extra,
                                   cwd=ROOT, capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("never trained on", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "refused", "last.pt")))


class SungSpeechTest(unittest.TestCase):
    """The pitch tracker and the pitch-synchronous resynthesis that turn speech into singing."""

    def voice(self, f0, seconds=1.0):
        t = np.arange(int(seconds * RATE)) / RATE
        phase = 2 * np.pi * np.cumsum(np.broadcast_to(f0, t.shape)) / RATE
        return sum(np.sin(k * phase) / k for k in range(1, 12)) * 0.3

    def test_tracker_finds_the_pitch_of_a_voiced_tone(self):
        from model_pipeline.train import voices
        for f0 in (95.0, 180.0, 310.0):
            f, voiced = voices.track_f0(self.voice(f0))
            self.assertGreater(voiced.mean(), 0.8, f"{f0} Hz: voiced")
            self.assertLess(abs(12 * np.log2(np.median(f[voiced]) / f0)), 0.3, f"{f0} Hz: {np.median(f[voiced]):.1f}")
        f, voiced = voices.track_f0(np.random.default_rng(1).normal(0, 0.2, RATE))
        self.assertLess(voiced.mean(), 0.2, "noise is not voiced")

    def test_resynthesis_moves_the_pitch_and_keeps_the_timing(self):
        from model_pipeline.train import voices
        x = self.voice(140.0)
        f0, voiced = voices.track_f0(x)
        marks, periods, flags = voices.pitch_marks(x, f0, voiced)
        n = 2 * len(x)  # twice as long
        for target in (110.0, 200.0):
            y = voices.psola(x, marks, periods, flags, n, np.arange(n) / 2.0, np.full(n, target))
            self.assertEqual(len(y), n)
            f, v = voices.track_f0(y)
            self.assertLess(abs(12 * np.log2(np.median(f[v]) / target)), 0.5, f"{target} Hz: {np.median(f[v]):.1f}")
            self.assertGreater(np.std(y), 0.3 * np.std(x), "the level is kept")

    def test_classical_lines_hold_long_notes_with_a_wide_vibrato(self):
        from model_pipeline.train import voices
        x = self.voice(140.0, 0.5)
        tempo = 60.0
        for seed in range(4):
            y, _ = voices.sing(x, np.random.default_rng(seed), 220.0, "major", tempo, voices.CLASSICAL)
            self.assertGreaterEqual(len(y), 0.9 * len(x) * 2, "a note of two beats or more (capped at 6x)")
            f, v = voices.track_f0(y)
            cents = 1200 * np.log2(f[v] / np.median(f[v]))
            hop = voices.TRACK_HOP / RATE
            tail = cents[int(0.3 / hop):]  # after the scoop
            p = np.abs(np.fft.rfft((tail - tail.mean()) * np.hanning(len(tail))))
            rate = np.fft.rfftfreq(len(tail), hop)[np.argmax(p[1:]) + 1]
            self.assertTrue(4.5 < rate < 7.0, f"seed {seed}: vibrato at {rate:.1f} Hz")
            self.assertGreater(np.percentile(tail, 95) - np.percentile(tail, 5), 60, f"seed {seed}: vibrato width")


FORMANTS = ((650, 90), (1150, 110), (2500, 160))  # a vowel's resonances: (Hz, bandwidth)


def formant_envelope(f):
    f = np.asarray(f, float)
    return sum(1 / np.sqrt(1 + ((f - c) / bw) ** 2) for c, bw in FORMANTS) + 0.02


def sung_vowel(f0, seconds, top=5000.0):
    """A steady sung vowel as source and filter: harmonics of f0 weighted by the formant envelope."""
    t = np.arange(int(seconds * RATE)) / RATE
    ks = np.arange(1, int(top / f0))
    return 0.1 * sum(formant_envelope(k * f0) * np.sin(2 * np.pi * k * f0 * t + 0.3 * k * k) for k in ks)


def harmonic_levels(y, f0, lo=300.0, hi=3500.0):
    """Frequencies and levels (dB) of y's harmonics of f0 between lo and hi."""
    n = len(y)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(n)))
    f = np.fft.rfftfreq(n, 1 / RATE)
    ks = np.arange(1, int(hi / f0))
    ks = ks[ks * f0 > lo]
    return ks * f0, 20 * np.log10([spectrum[np.abs(f - k * f0) < 0.25 * f0].max() for k in ks])


def band_noise(rng, n, lo, hi):
    spectrum = np.fft.rfft(rng.normal(0, 1, n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum[(f < lo) | (f > hi)] = 0
    x = np.fft.irfft(spectrum, n)
    return x / np.max(np.abs(x))


def write_voicebank(folder):
    """A tiny voicebank: two syllables at 150 Hz, each a 3 kHz marker before its offset,
    200-280 ms a consonant (noise under 2 kHz), 280-780 ms the vowel (harmonics under 2 kHz),
    then a 5 kHz marker past its cut-off; an oto.ini in Shift-JIS as such banks ship it,
    one syllable cut by a negative cut-off, the other from the file's end, and a line
    naming a file the bank lacks."""
    rng = np.random.default_rng(30)
    marker = lambda f, ms: 0.3 * np.sin(2 * np.pi * f * np.arange(ms * RATE // 1000) / RATE)  # noqa: E731
    x = np.concatenate([marker(3000, 200), 0.2 * band_noise(rng, 80 * RATE // 1000, 500, 2000),
                        sung_vowel(150.0, 0.5, top=2000), marker(5000, 120)])
    os.makedirs(folder, exist_ok=True)
    for name in ("ka", "さ"):
        write_wav(os.path.join(folder, name + ".wav"), x[None], RATE)
    oto = "ka.wav=ka,200,80,-580,80,20\r\nさ.wav=a さ,200,80,120,80,20\r\nmissing.wav=no,0,10,-100,10,5\r\n"
    with open(os.path.join(folder, "oto.ini"), "wb") as f:
        f.write(oto.encode("cp932"))
    return x


@unittest.skipUnless(has_program("ffmpeg"), "needs ffmpeg")
class VoicebankSingingTest(unittest.TestCase):
    """Lines sung from voicebank syllables: the banks' own timing and a shift that keeps the formants."""

    @classmethod
    def setUpClass(cls):
        from model_pipeline.train import singing
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = os.path.join(cls.tmp.name, "bank")
        write_voicebank(cls.folder)
        cls.bank = singing.Bank(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_oto_is_read_in_its_encoding_and_both_cutoffs_give_the_same_region(self):
        from model_pipeline.train import singing
        self.assertEqual([s.alias for s in self.bank.syllables], ["ka", "a さ"], "the missing file's line is skipped")
        self.assertEqual(self.bank.syllables[1].path, os.path.join(self.folder, "さ.wav"))
        (a, cons_a, pre_a, ovl_a), (b, cons_b, pre_b, ovl_b) = (
            singing.region(s, self.bank.audio(s.path)) for s in self.bank.syllables)
        self.assertEqual(len(a), 580 * RATE // 1000)
        self.assertLessEqual(abs(len(a) - len(b)), 1)
        self.assertEqual((cons_a, pre_a, ovl_a), (80 * 44.1, 80 * 44.1, 20 * 44.1))
        self.assertAlmostEqual(self.bank.sung_pitch(0), 150.0, delta=3)

    def test_notes_follow_the_oto_timing(self):
        from model_pipeline.train import singing, voices
        steady = dict(voices.POP, vib_depth=(0.0, 0.0))
        for onset, length, syllable in ((0.5, 0.4, 0), (0.7, 2.0, 1)):  # the second holds the vowel 4 times as long
            with self.subTest(onset=onset, length=length):
                notes = [singing.Note(onset, length, 150.0 * 2 ** (2 / 12), syllable)]
                y, target = singing.sing_notes(self.bank, notes, np.random.default_rng(1), steady)
                t = lambda s: int(s * RATE)  # noqa: E731
                self.assertLess(np.abs(y[:t(onset - 0.09)]).max(), 1e-6, "nothing before the consonant")
                consonant = y[t(onset - 0.075):t(onset - 0.005)]
                self.assertGreater(np.sqrt(np.mean(consonant ** 2)), 0.01, "the consonant leads the note")
                f, voiced = voices.track_f0(y)
                frames = np.arange(len(f)) * voices.TRACK_HOP / RATE
                self.assertFalse(voiced[frames < onset - 0.03].any(), "the vowel starts at the onset, not before")
                held = voiced[(frames > onset + 0.05) & (frames < onset + length - 0.1)]
                self.assertGreater(held.mean(), 0.9, "voiced for the whole note")
                self.assertLess(abs(12 * np.log2(np.median(f[voiced]) / notes[0].hz)), 0.3)
                spectrum = np.abs(np.fft.rfft(y)) ** 2
                hz = np.fft.rfftfreq(len(y), 1 / RATE)
                self.assertLess(spectrum[hz > 2500].sum() / spectrum.sum(), 1e-3,
                                "the markers before the offset and after the cut-off are left out")
                self.assertTrue(np.all(np.isnan(target[:t(onset) - 1])) and np.isfinite(target[t(onset) + 10]))

    def test_pitch_shift_keeps_the_spectral_envelope(self):
        from model_pipeline.train import singing, voices
        f0 = 150.0
        x = sung_vowel(f0, 1.5)
        for semitones in (-7, -4, -2, 3, 5, 7):
            with self.subTest(semitones=semitones):
                f1 = f0 * 2 ** (semitones / 12)
                y = singing.render_note(x, 0, np.full(len(x), f1), len(x), np.random.default_rng(0))
                f, voiced = voices.track_f0(y)
                self.assertLess(abs(12 * np.log2(np.median(f[voiced]) / f1)), 0.3, "f0 moved")
                hz, db = harmonic_levels(y[RATE // 4:-RATE // 4], f1)
                kept, moved = (20 * np.log10(formant_envelope(h)) for h in (hz, hz * f0 / f1))

                def deviation(ref):
                    return np.sqrt(np.mean(((db - db.mean()) - (ref - ref.mean())) ** 2))
                self.assertLess(deviation(kept), 4.5, "harmonics follow the singer's formants")
                self.assertLess(deviation(kept), 0.75 * deviation(moved), "not formants moved with the pitch")

    def test_lines_are_produced_stereo_and_reproducible(self):
        out = os.path.join(self.tmp.name, "lines")
        cmd = [sys.executable, "-m", "model_pipeline.train.singing", self.tmp.name, out, "--seed", "5", "--count", "1",
               "--seconds", "3", "--lines", "2"]
        subprocess.run(cmd, check=True, cwd=ROOT, stdout=subprocess.DEVNULL)
        first = dict(np.load(os.path.join(out, "lines-5-000.npz")))
        os.remove(os.path.join(out, "lines-5-000.npz"))
        subprocess.run(cmd, check=True, cwd=ROOT, stdout=subprocess.DEVNULL)
        again = np.load(os.path.join(out, "lines-5-000.npz"))
        self.assertEqual(len(first), 2)
        for k, x in first.items():
            self.assertEqual(x.shape[0], 2)
            self.assertGreater(x.shape[1], 2 * RATE)
            self.assertAlmostEqual(float(np.abs(x).max()), 0.5, places=3)
            np.testing.assert_array_equal(x, again[k])
        with open(os.path.join(out, "lines-5-000.json")) as f:
            used = json.load(f)
        self.assertEqual({u["bank"] for u in used}, {"bank"})


@unittest.skipUnless(has_program("ffmpeg"), "needs ffmpeg")
class SoundtrackTest(unittest.TestCase):
    """Real instrumental tracks: which files are read, and what the mixing does with them."""

    @classmethod
    def setUpClass(cls):
        import zipfile
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.root = os.path.join(cls.tmp.name, "root")

        def ogg(path, freq, seconds=2.0):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            x = tone(freq, seconds, pan=0.5, amp=0.2)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", "-",
                            "-c:a", "libvorbis", "-y", path], input=x.T.astype(np.float32).tobytes(), check=True)
        music = os.path.join(root, "usr/share/games/wesnoth/1.16/data/core/music")
        ogg(os.path.join(music, "knolls.ogg"), 440)
        ogg(os.path.join(music, "nunc_dimittis.ogg"), 550)  # a choir: left out
        ogg(os.path.join(music, "defeat.ogg"), 660, seconds=0.5)  # too short
        ogg(os.path.join(root, "usr/share/games/wesnoth/1.16/data/core/sounds/hit.ogg"), 770)  # not music
        song = os.path.join(root, "usr/share/games/fretsonfire/data/songs/sectoid/Metal madness")
        ogg(os.path.join(song, "song.ogg"), 330)
        ogg(os.path.join(song, "guitar.ogg"), 880)
        ogg(os.path.join(cls.tmp.name, "track.ogg"), 220)
        os.makedirs(os.path.join(root, "usr/share/games/ufoai/base"))
        with zipfile.ZipFile(os.path.join(root, "usr/share/games/ufoai/base/0music.pk3"), "w") as z:
            z.write(os.path.join(cls.tmp.name, "track.ogg"), "music/van_theme.ogg")
            z.writestr("maps/readme.txt", "not music")
        from model_pipeline.train import soundtracks
        cls.out = os.path.join(cls.tmp.name, "decoded")
        cls.index = soundtracks.prepare(root, cls.out, log=lambda s: None, min_seconds=1.0)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def peaks(self, x):
        p = np.abs(np.fft.rfft(x.astype(np.float64).mean(axis=0)))
        f = np.fft.rfftfreq(x.shape[1], 1 / RATE)
        return sorted(int(round(f[i])) for i in np.argsort(p)[-2:] if p[i] > 0.2 * p.max())

    def test_music_folders_only_without_voices_or_short_tracks(self):
        from model_pipeline.train import soundtracks
        found = {(t["package"], tuple(t["sources"])): t for t in self.index}
        self.assertEqual(sorted(p for p, _ in found), ["fretsonfire-songs-sectoid", "ufoai-music", "wesnoth-1.16-music"])
        tracks = dict(((t["package"], arr) for t, (_, arr) in zip(self.index, soundtracks.load(self.out))))
        self.assertEqual(self.peaks(tracks["wesnoth-1.16-music"]), [440])
        self.assertEqual(self.peaks(tracks["ufoai-music"]), [220], "the Ogg inside the zip archive")
        self.assertEqual(self.peaks(tracks["fretsonfire-songs-sectoid"]), [330, 880], "backing and lead guitar together")
        for t in self.index:
            arr = np.load(os.path.join(self.out, t["file"]), mmap_mode="r")
            self.assertEqual((arr.dtype, arr.shape[0]), (np.int16, 2))
            self.assertAlmostEqual(arr.shape[1] / RATE, 2.0, delta=0.05)
            self.assertTrue(t["licence"])
        again = soundtracks.prepare(self.root, self.out, log=self.fail, min_seconds=1.0)  # nothing decoded twice
        self.assertEqual(again, self.index)

    @unittest.skipIf(torch is None, "needs python3-torch")
    def test_tracks_carry_a_line_from_sixteen_db_under_to_four_over(self):
        from model_pipeline.train.train import Batcher
        rng = np.random.default_rng(2)
        track = (rng.normal(0, 0.1, (2, 5 * RATE)) * 32767).astype(np.int16)
        line = tone(500, 4.0).astype(np.float32)
        b = Batcher([], [line], [], 24, 8, np.random.default_rng(9), 0.7, tracks=[track], p_track=1.0)
        levels = []
        for _ in range(60):
            mix, voc = b.excerpt()
            acc = mix - voc
            if np.abs(voc).max() == 0:
                continue
            levels.append(10 * np.log10(np.mean(voc ** 2) / np.mean(acc ** 2)))
        self.assertGreater(len(levels), 45, "a few excerpts stay instrumental")
        self.assertTrue(-16.5 < min(levels) and max(levels) < 4.5, (min(levels), max(levels)))
        self.assertLess(min(levels), -10, "voices deep under the band")
        self.assertGreater(max(levels), 0, "and over it")

    @unittest.skipIf(torch is None, "needs python3-torch")
    def test_a_few_steps_on_tracks_and_voicebank_lines_next_to_the_users_songs(self):
        bank = os.path.join(self.tmp.name, "banks", "bank")
        write_voicebank(bank)
        lines = os.path.join(self.tmp.name, "lines")
        subprocess.run([sys.executable, "-m", "model_pipeline.train.singing", os.path.dirname(bank), lines, "--count", "1",
                        "--seconds", "3", "--lines", "2"], check=True, cwd=ROOT, stdout=subprocess.DEVNULL)
        songs = os.path.join(self.tmp.name, "songs", "mine")
        os.makedirs(songs)
        write_wav(os.path.join(songs, "mixture.wav"), tone(330, 3.0) + tone(82, 3.0, amp=0.2), RATE)
        write_wav(os.path.join(songs, "vocals.wav"), tone(330, 3.0), RATE)
        out = os.path.join(self.tmp.name, "run")
        log = subprocess.run([sys.executable, "-m", "model_pipeline.train.train", "-", out, "--arch", "bandtime",
                              "--multitrack", os.path.dirname(songs), "--singing", lines, "--soundtracks", self.out,
                              "--p-soundtrack", "0.5", "--steps", "2", "--every", "1", "--batch", "2", "--crop", "12",
                              "--bf16"],
                             check=True, cwd=ROOT, capture_output=True, text=True).stdout
        self.assertIn("2 voicebank lines", log)
        self.assertIn("3 instrumental tracks", log)
        with open(os.path.join(out, "curve.csv")) as f:
            self.assertEqual(f.readline().strip(), "step,seconds,learning_rate,loss_db")
        self.assertTrue(os.path.exists(os.path.join(out, "step_00002.pt")))


def make_devset(out, seed):
    subprocess.run([sys.executable, "-m", "model_pipeline.eval.make_devset", out, "--clips", "1", "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL, cwd=ROOT)


def file_bytes(folder):
    return {os.path.relpath(os.path.join(d, f), folder): open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(folder) for f in files}


class DevsetTest(unittest.TestCase):
    def test_same_seed_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            make_devset(a, 11)
            make_devset(b, 11)
            first, second = file_bytes(a), file_bytes(b)
        self.assertEqual(sorted(first), sorted(second))
        for name in first:
            self.assertTrue(first[name] == second[name], f"{name} differs between two runs with seed 11")

    def test_one_clip_has_exact_stems_and_licences(self):
        with tempfile.TemporaryDirectory() as d:
            make_devset(d, 7)
            manifest = json.load(open(os.path.join(d, "manifest.json")))
            clip = manifest["clips"][0]
            m, rate = read_wav(os.path.join(d, clip["name"], "mixture.wav"))
            v, _ = read_wav(os.path.join(d, clip["name"], "vocals.wav"))
            a, _ = read_wav(os.path.join(d, clip["name"], "accompaniment.wav"))
        self.assertEqual(rate, 44100)
        self.assertEqual(m.shape[0], 2)
        self.assertTrue(20 <= m.shape[1] / rate <= 30, f"{m.shape[1] / rate:.1f} s long")
        self.assertLess(np.max(np.abs(m - (v + a))), 1e-6, "mixture must be vocals + accompaniment")
        self.assertLess(np.max(np.abs(m)), 1.0, "no clipping")
        self.assertGreater(np.sum(v ** 2), 0.01 * np.sum(a ** 2), "the vocal must be audible")
        self.assertTrue(manifest["sources"])
        for src in manifest["sources"]:
            self.assertTrue(os.path.exists(src["file"]), src["file"])
            self.assertTrue(src["license"], f"no licence for {src['file']}")
        self.assertIn("Choir Aahs" if clip["parts"][0]["program"] == 52 else "Voice Oohs",
                      clip["parts"][0]["instrument"])


if __name__ == "__main__":
    unittest.main()
