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

    mask = coherence^2 * balance^4 * band

from statistics smoothed over neighbouring frames and bins:

    powerLeft, powerRight   |L|^2, |R|^2
    cross                   Re(L conj R), the in-phase part of the cross-spectrum
    smoothing               AveragePool over 3 frames x 9 bins, taken every 4th bin
    coherence               max(cross, 0) / sqrt(powerLeft powerRight)
                            normalised in-phase cross-correlation: 1 for one
                            centred-phase source, 0 for unrelated or anti-phase
                            channels
    balance                 2 sqrt(powerLeft powerRight) / (powerLeft + powerRight)
                            1 for equal levels, 0 for a hard-panned source
    upsampling              Resize, linear, from every 4th bin back to all bins
    band                    soft roll-off below ~100 Hz and above ~8 kHz, per bin

The smoothing is what gives coherence its meaning: on a single cell it is
always 1. Computing the mask on every 4th bin (a 43 Hz grid, still finer than
the 9-bin smoothing) keeps the pooling, the only costly operator, small. The
mask is shared by both channels and multiplies each channel's complex spectrum,
so the output keeps the mixture's phase.

To try a better model, write any ONNX file that meets the contract and
configure with -DPARTIVA_MODEL=/path/to/model.onnx.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from model_pipeline.contract import N_FFT as FFT_SIZE, RATE, SHAPE

SAMPLE_RATE = float(RATE)

SMOOTH_FRAMES = 3
SMOOTH_BINS = 9
MASK_BIN_STEP = 4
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

    def constant(self, name, value, dtype=np.float32):
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op_type, inputs, [output], name=output, **attributes))
        return output

    def split(self, tensor, names):
        """Equal parts along the plane axis."""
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
    plane_axis = g.constant("plane_axis", [1], np.int64)
    upsampling = g.constant("upsampling", [1.0, 1.0, 1.0, float(MASK_BIN_STEP)])

    # Planes (re, im) of each channel.
    left, right = g.split("mixture", ["left", "right"])

    power_left = g.op("ReduceSumSquare", [left], "power_left", axes=[1], keepdims=1)
    power_right = g.op("ReduceSumSquare", [right], "power_right", axes=[1], keepdims=1)
    cross = g.op("ReduceSum", [g.op("Mul", [left, right], "left_times_right"), plane_axis], "cross", keepdims=1)

    # Pooled one statistic at a time: cheaper than gathering them into one tensor first.
    half_frames, half_bins = SMOOTH_FRAMES // 2, SMOOTH_BINS // 2
    def smooth(tensor):
        return g.op("AveragePool", [tensor], "smoothed_" + tensor,
                    kernel_shape=[SMOOTH_FRAMES, SMOOTH_BINS],
                    strides=[1, MASK_BIN_STEP],
                    pads=[half_frames, half_bins, half_frames, half_bins],
                    count_include_pad=0)
    s_left, s_right, s_cross = smooth(power_left), smooth(power_right), smooth(cross)

    level_geo = g.op("Sqrt", [g.op("Mul", [s_left, s_right], "level_product")], "level_geo")
    coherence = g.op("Div", [g.op("Relu", [s_cross], "cross_in_phase"),
                             g.op("Add", [level_geo, eps], "level_geo_eps")], "coherence")
    balance = g.op("Div", [g.op("Mul", [two, level_geo], "level_geo2"),
                           g.op("Add", [g.op("Add", [s_left, s_right], "level_sum_raw"), eps], "level_sum")],
                   "balance")

    coarse_mask = g.op("Mul", [g.power(coherence, COHERENCE_POWER, "coherence_pow"),
                               g.power(balance, BALANCE_POWER, "balance_pow")], "coarse_mask")
    # Coarse point j sits at bin 4j, which is where "asymmetric" maps it back to.
    fine_mask = g.op("Resize", [coarse_mask, "", upsampling], "fine_mask",
                     mode="linear", coordinate_transformation_mode="asymmetric")
    mask = g.op("Mul", [fine_mask, band], "mask")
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
