#!/usr/bin/python3
"""Joins the learned network and the classical graph into one model of the contract.

vocals = w * learned(mixture) + (1 - w) * classical(mixture). Both are masks times the
mixture, so this is the mixture times the weighted mean of the two masks: the
classical graph (model_pipeline/modelgen/make_quality_model.py) as a fallback where the
network is unsure, and the other way round.

Usage: combine.py LEARNED.onnx OUT.onnx [--weight W]
"""
import argparse

import numpy as np
import onnx
from onnx import compose, helper, numpy_helper

from model_pipeline.modelgen import make_quality_model


def combine(learned, weight):
    classical = compose.add_prefix(make_quality_model.build(), "classical/")
    learned = compose.add_prefix(learned, "learned/")
    nodes = []
    for model in (learned, classical):
        for n in model.graph.node:
            n.input[:] = ["mixture" if i.endswith("/mixture") and i.split("/", 1)[1] == "mixture" else i
                          for i in n.input]
            nodes.append(n)
    inits = list(learned.graph.initializer) + list(classical.graph.initializer)
    inits += [numpy_helper.from_array(np.array(weight, np.float32), "blend/learned_weight"),
              numpy_helper.from_array(np.array(1.0 - weight, np.float32), "blend/classical_weight")]
    nodes += [helper.make_node("Mul", ["learned/vocals", "blend/learned_weight"], ["blend/learned"]),
              helper.make_node("Mul", ["classical/vocals", "blend/classical_weight"], ["blend/classical"]),
              helper.make_node("Add", ["blend/learned", "blend/classical"], ["vocals"])]
    io = lambda name: helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, [1, 4, 256, 2048])  # noqa: E731
    graph = helper.make_graph(nodes, "partiva_learned_classical", [io("mixture")], [io("vocals")], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="partiva-train")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("learned")
    ap.add_argument("out")
    ap.add_argument("--weight", type=float, default=0.5)
    args = ap.parse_args()
    onnx.save(combine(onnx.load(args.learned), args.weight), args.out)


if __name__ == "__main__":
    main()
