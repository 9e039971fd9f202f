#!/usr/bin/python3
"""Small ONNX models for the inference tests, written into the folder given.

run_fails_on_large_input.onnx  contract shape; Gather whose indices come from the
                               input, so a run fails exactly when an input value
                               is 4 or more (index out of range)
wrong_shape.onnx               input 1 x 4 x 256 x 1024: breaks the contract
two_inputs.onnx                two inputs: breaks the contract
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 256, 2048]


def save(model, folder, name):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name))


def opset():
    return [helper.make_opsetid("", 17)]


def run_fails_on_large_input():
    table = numpy_helper.from_array(np.array([0.5, 1.5, 2.5, 3.5], dtype=np.float32), "table")
    nodes = [
        helper.make_node("Cast", ["x"], ["index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "index"], ["y"], axis=0),
    ]
    graph = helper.make_graph(nodes, "run_fails_on_large_input",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
                              initializer=[table])
    return helper.make_model(graph, opset_imports=opset())


def identity(input_shapes, name):
    inputs = [helper.make_tensor_value_info(f"x{i}", TensorProto.FLOAT, s) for i, s in enumerate(input_shapes)]
    nodes = [helper.make_node("Identity", ["x0"], ["y"])]
    graph = helper.make_graph(nodes, name, inputs,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, input_shapes[0])])
    return helper.make_model(graph, opset_imports=opset())


def main(argv):
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    save(run_fails_on_large_input(), folder, "run_fails_on_large_input.onnx")
    save(identity([[1, 4, 256, 1024]], "wrong_shape"), folder, "wrong_shape.onnx")
    save(identity([SHAPE, SHAPE], "two_inputs"), folder, "two_inputs.onnx")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
