#!/usr/bin/python3
"""Writes Partiva's default separation model, byte for byte the same on every run.

Contract (shared with every model the build may embed instead):
  input  "mixture": float32 1 x 4 x 256 x 2048
  output "vocals":  float32 1 x 4 x 256 x 2048
Planes are real/imag of the left channel, then real/imag of the right channel;
frames run oldest first; 2048 bins from DC up, no Nyquist bin (bin width
44100 / 4096 ~ 10.77 Hz). The output is the vocal stem's complex spectrogram.

The graph is a hand-built stereo-image separator, not a trained network. Lead
vocals are usually mixed to the centre: the same signal, in phase, at the same
level in both channels. So every time-frequency cell gets a soft mask

    mask = coherence^2 * balance^4 * inPhase * band

from statistics smoothed over a few neighbouring frames and bins:

    powerL, powerR   |L|^2, |R|^2
    cross            L * conj(R)                      (real and imaginary part)
    smoothing        AveragePool, 3 frames x 5 bins, over those four planes
    coherence        |cross|^2 / (powerL * powerR)    1 for one coherent source
    balance          2 sqrt(powerL powerR) / (powerL + powerR)
                                                      1 in the centre, 0 hard-panned
    inPhase          max(Re cross, 0) / |cross|       rejects wide anti-phase content
    band             soft roll-off below ~100 Hz and above ~8 kHz, fixed per bin

The smoothing is what gives coherence its meaning: on a single cell it is
always 1. The mask is shared by both channels and multiplies each channel's
complex spectrum, so the output keeps the mixture's phase.

Everything is element-wise except the pooling, which keeps one run far below
the engine's real-time budget. To try a better model, write any ONNX file that
meets the contract and configure with -DPARTIVA_MODEL=/path/to/model.onnx.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 44100.0
FFT_SIZE = 4096
SHAPE = [1, 4, 256, 2048]

SMOOTH_FRAMES = 3
SMOOTH_BINS = 5
COHERENCE_POWER = 2
BALANCE_POWER = 4
LOW_CUT_HZ = 100.0
HIGH_CUT_HZ = 8000.0
ROLL_OFF_ORDER = 4
EPSILON = 1e-10  # keeps silent cells at mask 0 instead of 0 / 0


def band_weights():
    """Per-bin gain: Butterworth-like magnitude shape, high-pass times low-pass."""
    freq = np.arange(SHAPE[3], dtype=np.float64) * SAMPLE_RATE / FFT_SIZE
    high_pass = freq ** ROLL_OFF_ORDER / (freq ** ROLL_OFF_ORDER + LOW_CUT_HZ ** ROLL_OFF_ORDER)
    low_pass = 1.0 / (1.0 + (freq / HIGH_CUT_HZ) ** ROLL_OFF_ORDER)
    return (high_pass * low_pass).astype(np.float32).reshape(1, 1, 1, SHAPE[3])


class GraphBuilder:
    """Collects nodes and constants, naming every intermediate after its meaning."""

    def __init__(self):
        self.nodes = []
        self.initializers = []

    def constant(self, name, value):
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def op(self, op_type, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op_type, inputs, [output], name=output, **attributes))
        return output

    def split4(self, tensor, names):
        self.nodes.append(helper.make_node("Split", [tensor], names, name=names[0] + "_split", axis=1))
        return names

    def power(self, tensor, exponent, name):
        # Repeated multiplication: exact and cheaper than Pow for small integers.
        result = tensor
        for i in range(1, exponent):
            result = self.op("Mul", [result, tensor], f"{name}_{i + 1}")
        return result


def build_model():
    g = GraphBuilder()
    eps = g.constant("epsilon", EPSILON)
    two = g.constant("two", 2.0)
    band = g.constant("band", band_weights())

    left_re, left_im, right_re, right_im = g.split4("mixture", ["left_re", "left_im", "right_re", "right_im"])

    power_left = g.op("Add", [g.op("Mul", [left_re, left_re], "left_re_sq"),
                              g.op("Mul", [left_im, left_im], "left_im_sq")], "power_left")
    power_right = g.op("Add", [g.op("Mul", [right_re, right_re], "right_re_sq"),
                               g.op("Mul", [right_im, right_im], "right_im_sq")], "power_right")
    cross_re = g.op("Add", [g.op("Mul", [left_re, right_re], "lr_rr"),
                            g.op("Mul", [left_im, right_im], "li_ri")], "cross_re")
    cross_im = g.op("Sub", [g.op("Mul", [left_im, right_re], "li_rr"),
                            g.op("Mul", [left_re, right_im], "lr_ri")], "cross_im")

    stats = g.op("Concat", [power_left, power_right, cross_re, cross_im], "stats", axis=1)
    half_f, half_b = SMOOTH_FRAMES // 2, SMOOTH_BINS // 2
    smoothed = g.op("AveragePool", [stats], "smoothed",
                    kernel_shape=[SMOOTH_FRAMES, SMOOTH_BINS],
                    pads=[half_f, half_b, half_f, half_b],
                    count_include_pad=0)
    s_left, s_right, s_re, s_im = g.split4(smoothed, ["s_left", "s_right", "s_re", "s_im"])

    level_product = g.op("Mul", [s_left, s_right], "level_product")
    cross_power = g.op("Add", [g.op("Mul", [s_re, s_re], "s_re_sq"),
                               g.op("Mul", [s_im, s_im], "s_im_sq")], "cross_power")
    coherence = g.op("Div", [cross_power, g.op("Add", [level_product, eps], "level_product_eps")], "coherence")

    level_sum = g.op("Add", [g.op("Add", [s_left, s_right], "level_sum_raw"), eps], "level_sum")
    balance = g.op("Div", [g.op("Mul", [two, g.op("Sqrt", [level_product], "level_geo")], "level_geo2"),
                           level_sum], "balance")

    cross_magnitude = g.op("Add", [g.op("Sqrt", [cross_power], "cross_abs"), eps], "cross_magnitude")
    in_phase = g.op("Div", [g.op("Relu", [s_re], "s_re_positive"), cross_magnitude], "in_phase")

    centred = g.op("Mul", [g.power(coherence, COHERENCE_POWER, "coherence_pow"),
                           g.power(balance, BALANCE_POWER, "balance_pow")], "centred")
    vocal_likeness = g.op("Mul", [centred, in_phase], "vocal_likeness")
    mask = g.op("Mul", [vocal_likeness, band], "mask")
    g.op("Mul", ["mixture", mask], "vocals")

    graph = helper.make_graph(
        g.nodes, "partiva_default_separator",
        [helper.make_tensor_value_info("mixture", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("vocals", TensorProto.FLOAT, SHAPE)],
        initializer=g.initializers,
        doc_string="Soft centre-channel vocal mask from smoothed inter-channel statistics.")
    model = helper.make_model(graph, producer_name="partiva-modelgen", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUTPUT.onnx", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as f:
        f.write(build_model().SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
