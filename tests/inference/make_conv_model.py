#!/usr/bin/python3
"""A second model of the plug-in's interface, unlike the default graph: a small
random-weight convolutional net (fixed seed) over frame x bin. Two convolutions,
4 -> 8 -> 4 channels (3 x 3, then 1 x 3: one frame each side in all), give a sigmoid
mask that is applied to the input, so the "vocals" are a masked copy of the mixture.
The same bytes on every run.

One frame of look-ahead is what the engine's held-back frame covers; a model that
looks further ahead gives output that depends on how the input was chunked.

usage: make_conv_model.py OUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 256, 2048]
SEED = 20261212
# Spectrogram values run into the hundreds; scaled down, the mask stays between
# its limits instead of saturating to 0 or 1 everywhere.
INPUT_SCALE = 0.05


def build():
    rng = np.random.default_rng(SEED)
    w1 = (rng.standard_normal((8, 4, 3, 3)) * 0.3).astype(np.float32)
    b1 = (rng.standard_normal(8) * 0.1).astype(np.float32)
    w2 = (rng.standard_normal((4, 8, 1, 3)) * 0.5).astype(np.float32)
    b2 = (rng.standard_normal(4) * 0.1).astype(np.float32)
    initializers = [
        numpy_helper.from_array(w1, "w1"),
        numpy_helper.from_array(b1, "b1"),
        numpy_helper.from_array(w2, "w2"),
        numpy_helper.from_array(b2, "b2"),
        numpy_helper.from_array(np.array(INPUT_SCALE, dtype=np.float32), "scale"),
    ]
    same = {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}
    bins_only = {"kernel_shape": [1, 3], "pads": [0, 1, 0, 1]}
    nodes = [
        helper.make_node("Mul", ["mixture", "scale"], ["scaled"]),
        helper.make_node("Conv", ["scaled", "w1", "b1"], ["hidden"], **same),
        helper.make_node("Relu", ["hidden"], ["active"]),
        helper.make_node("Conv", ["active", "w2", "b2"], ["logits"], **bins_only),
        helper.make_node("Sigmoid", ["logits"], ["mask"]),
        helper.make_node("Mul", ["mixture", "mask"], ["vocals"]),
    ]
    graph = helper.make_graph(nodes, "conv_mask",
                              [helper.make_tensor_value_info("mixture", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("vocals", TensorProto.FLOAT, SHAPE)],
                              initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="partiva-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUT.onnx", file=sys.stderr)
        return 2
    onnx.save(build(), argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
