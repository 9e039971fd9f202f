#!/usr/bin/python3
"""Writes Partiva's quality separation model, byte for byte the same on every run.

Contract: input "mixture", output "vocals", both float32 1 x 4 x 256 x 2048
(real/imag of the left channel, then of the right; frames oldest first; bins
0..2047 of a 4096-point FFT at 44.1 kHz, 10.77 Hz apart). The output is the vocal
stem's complex spectrogram: the mixture times one soft mask per cell, shared by
both channels, so the vocals keep the mixture's phase and the instrumental
(mixture minus vocals) gets the complementary mask.

A first mask is the product of three cues, each cheap in ONNX:

  centre   s = 2 Re(L conj R) / (|L|^2 + |R|^2), 1 for a centred in-phase source,
           lower for panned, decorrelated (reverberant) or anti-phase content;
           centre = clip((s - 0.5) / 0.5, 0, 1).
  harmonic magnitude A = sqrt(|L|^2 + |R|^2); H = opening of A along time
           (min then max over 17 frames, ~0.4 s), P = opening along frequency
           (17 bins, ~180 Hz). Sustained partials survive H, clicks and noise
           bursts survive P; harmonic = H^2 / (H^2 + P^2). This takes kick,
           snare and cymbals out of the centre. Opening stands in for the median
           filter of classic harmonic/percussive separation (ONNX has no median).
  band     0 below bin 16 (172 Hz), rising linearly to 1 at bin 32 (345 Hz):
           bass and kick fundamentals sit in the centre and are harmonic or long,
           and they carry most of the low-band energy. The price: a low voice
           loses much of its fundamental (a centred 220 Hz tone keeps ~30 % of
           its energy); a ramp over 130..260 Hz instead costs ~0.9 dB of vocal
           SDR on the tuning half (7.05 / 10.52 with the final Wiener step).

A Wiener step then turns the first mask m into the final one: the powers m^2 |X|^2
and (1 - m)^2 |X|^2 are averaged over 21 frames (~0.5 s) x 3 bins and the mask
is their ratio. All of it runs on bins below 768 (8.3 kHz); above, the mask is 0.

Measured on the development set (model_pipeline/eval, tuning half, median SDR in dB
vocals / accompaniment, through the engine replica model_pipeline/eval/simulate.py in its
real-time cadence of ~60 new frames per call); each line adds one change:

  oracle constant gain (reference)                        1.43 /  5.47
  centre only (threshold 0.7, squared), low cut 108 Hz    1.23 /  4.61
  + harmonic mask (opening 9 x 9)                         4.82 /  8.10   (low cut 172 Hz)
  + openings 17 x 17                                      5.40 /  8.54
  + softer centre (threshold 0.5, linear)                 5.84 /  8.81
  + low cut 258 Hz                                        6.78 / 10.19
  + linear low ramp 172..345 Hz instead of a hard cut     6.91 / 10.41
  + Wiener step (3 x 3 power smoothing)                   7.49 / 10.93
  + mask 0 above 8.3 kHz, float32                        7.52 / 10.95
  + Wiener smoothing over 21 frames instead of 3 (final)  8.05 / 11.58

Held-out half with the final model: 4.25 / 8.14 (oracle constant gain 1.41 / 5.77).

Tried and not kept: mid-signal output ((L+R)/2 on both channels), 3 x 3
smoothing of the centre statistics or of the first mask, cascading the harmonic
stage on the centre-masked magnitude, shorter or longer openings, min-filter
(erosion) instead of opening, a frequency-tolerant (vibrato-following) H, mask
exponents 0.8 and 1.25, 1 x 5 or 3 x 5 Wiener smoothing, two Wiener steps,
magnitude-domain or sharper Wiener ratios (exponent 0.75 or 1.5 on the smoothed
powers), a REPET-like repetition mask over the 256-frame window (frames most
similar to each frame, their median as the repeating part: much worse, the
sustained voice repeats as well), a harmonic-comb rescue of the low band for low
voices, a vibrato cue (what a frequency-tolerant sustained filter gains over the
plain one), longer sustained filters for the low band.

Cost: about 8 ms per call on one core with ONNX Runtime (the engine allows 50 ms);
the four 17-wide pools over 256 x 768 cells are most of it.

Usage: make_quality_model.py OUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from model_pipeline.contract import SHAPE
CENTRE_THRESHOLD = 0.5
OPENING_FRAMES = 17
OPENING_BINS = 17
LOW_RAMP_BINS = (16, 32)
MASK_BINS = 768  # 8.3 kHz: above it the mask is 0, which costs nothing measurable and saves 60 % of the work
# The 17-wide running max pads explicitly and pools without padding: the runtime's
# pooling with pads or dilations takes a generic path, several times slower.
RUNNING_MAX_17 = ((17, 1),)  # (kernel, dilation) of the successive pools
RUNNING_MAX_HALF = 8
IGNORED = -3.0e38  # padding that never wins a max
SMOOTHING = (21, 3)  # frames x bins of the power smoothing in the Wiener step
EPSILON = 1e-10  # keeps silent cells at mask 0 instead of 0 / 0


def low_ramp():
    b = np.arange(MASK_BINS, dtype=np.float64)
    r = np.clip((b - LOW_RAMP_BINS[0]) / (LOW_RAMP_BINS[1] - LOW_RAMP_BINS[0]), 0.0, 1.0)
    return r.astype(np.float32).reshape(1, 1, 1, MASK_BINS)


def build():
    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    low = node("Slice", ["mixture", const("slice_start", [0], np.int64), const("slice_end", [MASK_BINS], np.int64),
                         const("slice_axis", [3], np.int64)], "mixture_low")
    nodes.append(helper.make_node("Split", [low, const("plane_sizes", [1, 1, 1, 1], np.int64)],
                                  ["left_re", "left_im", "right_re", "right_im"], name="planes", axis=1))
    eps = const("epsilon", EPSILON)
    power_l = node("Add", [node("Mul", ["left_re", "left_re"], "left_re2"),
                           node("Mul", ["left_im", "left_im"], "left_im2")], "power_left")
    power_r = node("Add", [node("Mul", ["right_re", "right_re"], "right_re2"),
                           node("Mul", ["right_im", "right_im"], "right_im2")], "power_right")
    cross = node("Add", [node("Mul", ["left_re", "right_re"], "cross_re_re"),
                         node("Mul", ["left_im", "right_im"], "cross_im_im")], "cross")
    power = node("Add", [power_l, power_r], "power")
    similarity = node("Div", [cross, node("Add", [power, eps], "power_eps")], "similarity_half")
    # clip((2 c / p - t) / (1 - t), 0, 1) with the factor 2 folded into the scale
    scaled = node("Add", [node("Mul", [similarity, const("centre_scale", 2.0 / (1.0 - CENTRE_THRESHOLD))],
                               "similarity_scaled"),
                          const("centre_offset", -CENTRE_THRESHOLD / (1.0 - CENTRE_THRESHOLD))], "centre_linear")
    centre = node("Clip", [scaled, const("zero", 0.0), const("one", 1.0)], "centre")

    magnitude = node("Sqrt", [power], "magnitude")

    def running_max(x, axis, tag):
        pads = [0] * 8
        pads[2 + axis], pads[6 + axis] = RUNNING_MAX_HALF, RUNNING_MAX_HALF
        x = node("Pad", [x, const(f"{tag}_pads", pads, np.int64), const(f"{tag}_ignored", IGNORED)], f"{tag}_padded",
                 mode="constant")
        for i, (k, d) in enumerate(RUNNING_MAX_17):
            kernel, dil = [1, 1], [1, 1]
            kernel[axis], dil[axis] = k, d
            x = node("MaxPool", [x], f"{tag}_{i}", kernel_shape=kernel, dilations=dil, strides=[1, 1])
        return x

    def opening(x, axis, tag):
        eroded = node("Neg", [running_max(node("Neg", [x], f"{tag}_neg"), axis, f"{tag}_erode")], f"{tag}_eroded")
        return running_max(eroded, axis, f"{tag}_dilate")

    sustained = opening(magnitude, 0, "sustained")
    broadband = opening(magnitude, 1, "broadband")
    h2 = node("Mul", [sustained, sustained], "sustained2")
    p2 = node("Mul", [broadband, broadband], "broadband2")
    harmonic = node("Div", [h2, node("Add", [node("Add", [h2, p2], "hp2"), eps], "hp2_eps")], "harmonic")
    first = node("Mul", [node("Mul", [centre, harmonic], "centre_harmonic"), const("low_ramp", low_ramp())],
                 "first_mask")

    # Wiener step: smoothed power of both first estimates, then their ratio.
    rest = node("Sub", ["one", first], "first_rest")
    vocal_power = node("Mul", [node("Mul", [first, first], "first_mask2"), power], "vocal_power")
    other_power = node("Mul", [node("Mul", [rest, rest], "first_rest2"), power], "other_power")
    def smooth(x, tag):
        # Zero padding and a plain mean: the edge normalisation would cancel in the ratio below.
        # One pad per pooled axis: the runtime folds each pad into the pool that follows it.
        ft, fb = SMOOTHING[0] // 2, SMOOTHING[1] // 2
        x = node("Pad", [x, const(f"{tag}_time_pads", [0, 0, ft, 0, 0, 0, ft, 0], np.int64)], f"{tag}_time_padded",
                 mode="constant")
        x = node("AveragePool", [x], f"{tag}_time", kernel_shape=[SMOOTHING[0], 1], strides=[1, 1])
        x = node("Pad", [x, const(f"{tag}_bin_pads", [0, 0, 0, fb, 0, 0, 0, fb], np.int64)], f"{tag}_bin_padded",
                 mode="constant")
        return node("AveragePool", [x], f"{tag}_smooth", kernel_shape=[1, SMOOTHING[1]], strides=[1, 1])

    vocal_smooth = smooth(vocal_power, "vocal_power")
    other_smooth = smooth(other_power, "other_power")
    total = node("Add", [node("Add", [vocal_smooth, other_smooth], "total_power_smooth"), eps], "total_power_eps")
    mask_low = node("Div", [vocal_smooth, total], "mask_low")
    mask = node("Pad", [mask_low, const("mask_pads", [0, 0, 0, 0, 0, 0, 0, SHAPE[3] - MASK_BINS], np.int64)],
                "mask", mode="constant")
    node("Mul", ["mixture", mask], "vocals")

    io = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, SHAPE)  # noqa: E731
    graph = helper.make_graph(nodes, "partiva_quality", [io("mixture")], [io("vocals")], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="partiva-modelgen",
                              producer_version="1")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def reference(x):
    """The same computation in numpy float32, for checking the graph and for quick trials."""
    x = np.asarray(x, dtype=np.float32)
    low = x[..., :MASK_BINS]
    lr, li, rr, ri = (low[:, i:i + 1] for i in range(4))
    eps = np.float32(EPSILON)
    power = (lr * lr + li * li) + (rr * rr + ri * ri)
    sim = (lr * rr + li * ri) / (power + eps)
    centre = np.clip(sim * np.float32(2.0 / (1.0 - CENTRE_THRESHOLD))
                     + np.float32(-CENTRE_THRESHOLD / (1.0 - CENTRE_THRESHOLD)), 0, 1)
    mag = np.sqrt(power)

    def running_max(a, axis):
        n = a.shape[axis]
        widths = [(0, 0)] * a.ndim
        widths[axis] = (RUNNING_MAX_HALF, RUNNING_MAX_HALF)
        a = np.pad(a, widths, constant_values=np.float32(IGNORED))
        for k, d in RUNNING_MAX_17:
            m = a.shape[axis] - (k - 1) * d
            out = None
            for j in range(k):
                v = np.take(a, np.arange(m) + j * d, axis=axis)
                out = v if out is None else np.maximum(out, v)
            a = out
        assert a.shape[axis] == n
        return a

    def opening(a, axis):
        return running_max(-running_max(-a, axis), axis)

    h = opening(mag, 2)
    p = opening(mag, 3)
    harmonic = (h * h) / ((h * h + p * p) + eps)
    first = centre * harmonic * low_ramp()

    def smooth(a):
        ft, fb = SMOOTHING[0] // 2, SMOOTHING[1] // 2
        ap = np.pad(a, [(0, 0), (0, 0), (ft, ft), (fb, fb)])
        t = sum(ap[:, :, i:i + a.shape[2]] for i in range(SMOOTHING[0])) / np.float32(SMOOTHING[0])
        return sum(t[:, :, :, j:j + a.shape[3]] for j in range(SMOOTHING[1])) / np.float32(SMOOTHING[1])

    vs = smooth(first * first * power)
    os_ = smooth((1 - first) * (1 - first) * power)
    mask = vs / ((vs + os_) + eps)
    mask = np.pad(mask, [(0, 0), (0, 0), (0, 0), (0, SHAPE[3] - MASK_BINS)])
    return x * mask


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUT.onnx", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as f:
        f.write(build().SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
