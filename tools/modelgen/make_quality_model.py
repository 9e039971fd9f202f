#!/usr/bin/python3
"""Writes Partiva's quality separation model, byte for byte the same on every run.

Contract: input "mixture", output "vocals", both float32 1 x 4 x 256 x 2048
(real/imag of the left channel, then of the right; frames oldest first; bins
0..2047 of a 4096-point FFT at 44.1 kHz, 10.77 Hz apart). The output is the vocal
stem's complex spectrogram: the mixture times one soft mask per cell, shared by
both channels, so the vocals keep the mixture's phase and the instrumental
(mixture minus vocals) gets the complementary mask.

The mask is the product of three cues, each cheap in ONNX:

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
           and they carry most of the low-band energy.

Measured on the development set (tools/eval, tuning half, median SDR in dB
vocals / accompaniment, through the engine replica tools/eval/simulate.py in its
real-time cadence of ~60 new frames per call):

  oracle constant gain (reference)                        1.43 /  5.47
  centre only (threshold 0.7, squared), low cut 108 Hz    1.23 /  4.61
  + harmonic mask (opening 9 x 9)                         4.82 /  8.10   (low cut 172 Hz)
  + openings 17 x 17                                      5.40 /  8.54
  + softer centre (threshold 0.5, linear)                 5.84 /  8.81
  + low cut 258 Hz                                        6.78 / 10.19
  + linear low ramp 172..345 Hz instead of a hard cut     6.91 / 10.41   (this model)

Tried and not kept: mid-signal output ((L+R)/2 on both channels), 3 x 3
smoothing of the centre statistics or of the final mask, cascading the harmonic
stage on the centre-masked magnitude, shorter or longer openings, min-filter
(erosion) instead of opening.

Usage: make_quality_model.py OUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 256, 2048]
CENTRE_THRESHOLD = 0.5
OPENING_FRAMES = 17
OPENING_BINS = 17
LOW_RAMP_BINS = (16, 32)
EPSILON = 1e-10  # keeps silent cells at mask 0 instead of 0 / 0


def low_ramp():
    b = np.arange(SHAPE[3], dtype=np.float64)
    r = np.clip((b - LOW_RAMP_BINS[0]) / (LOW_RAMP_BINS[1] - LOW_RAMP_BINS[0]), 0.0, 1.0)
    return r.astype(np.float32).reshape(1, 1, 1, SHAPE[3])


def build():
    nodes, inits = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    inits.append(numpy_helper.from_array(np.array([1, 1, 1, 1], dtype=np.int64), "plane_sizes"))
    nodes.append(helper.make_node("Split", ["mixture", "plane_sizes"], ["left_re", "left_im", "right_re", "right_im"],
                                  name="planes", axis=1))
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

    def opening(x, kernel, tag):
        pads = [kernel[0] // 2, kernel[1] // 2, kernel[0] // 2, kernel[1] // 2]
        neg = node("Neg", [x], f"{tag}_neg")
        eroded_neg = node("MaxPool", [neg], f"{tag}_eroded_neg", kernel_shape=kernel, pads=pads, strides=[1, 1])
        eroded = node("Neg", [eroded_neg], f"{tag}_eroded")
        return node("MaxPool", [eroded], f"{tag}_opened", kernel_shape=kernel, pads=pads, strides=[1, 1])

    sustained = opening(magnitude, [OPENING_FRAMES, 1], "sustained")
    broadband = opening(magnitude, [1, OPENING_BINS], "broadband")
    h2 = node("Mul", [sustained, sustained], "sustained2")
    p2 = node("Mul", [broadband, broadband], "broadband2")
    harmonic = node("Div", [h2, node("Add", [node("Add", [h2, p2], "hp2"), eps], "hp2_eps")], "harmonic")

    mask = node("Mul", [node("Mul", [centre, harmonic], "centre_harmonic"), const("low_ramp", low_ramp())], "mask")
    node("Mul", ["mixture", mask], "vocals")

    io = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, SHAPE)  # noqa: E731
    graph = helper.make_graph(nodes, "partiva_quality", [io("mixture")], [io("vocals")], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="partiva-modelgen",
                              producer_version="1")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def reference(x):
    """The same computation in numpy float32, for checking the graph."""
    x = np.asarray(x, dtype=np.float32)
    lr, li, rr, ri = (x[:, i:i + 1] for i in range(4))
    eps = np.float32(EPSILON)
    power = (lr * lr + li * li) + (rr * rr + ri * ri)
    sim = (lr * rr + li * ri) / (power + eps)
    centre = np.clip(sim * np.float32(2.0 / (1.0 - CENTRE_THRESHOLD))
                     + np.float32(-CENTRE_THRESHOLD / (1.0 - CENTRE_THRESHOLD)), 0, 1)
    mag = np.sqrt(power)

    def run_max(a, k, axis):
        r, n, out = k // 2, a.shape[axis], a.copy()
        for s in range(1, r + 1):
            hi = [slice(None)] * a.ndim
            lo = [slice(None)] * a.ndim
            hi[axis], lo[axis] = slice(s, None), slice(None, n - s)
            out[tuple(lo)] = np.maximum(out[tuple(lo)], a[tuple(hi)])
            out[tuple(hi)] = np.maximum(out[tuple(hi)], a[tuple(lo)])
        return out

    def opening(a, k, axis):
        return run_max(-run_max(-a, k, axis), k, axis)

    h = opening(mag, OPENING_FRAMES, 2)
    p = opening(mag, OPENING_BINS, 3)
    harmonic = (h * h) / ((h * h + p * p) + eps)
    return x * (centre * harmonic * low_ramp())


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUT.onnx", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as f:
        f.write(build().SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
