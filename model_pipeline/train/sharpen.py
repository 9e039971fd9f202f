#!/usr/bin/python3
"""Raises an exported model's mask to a whole power: vocals = mixture x mask^p.

Every network here ends in one product, vocals = mixture x mask (the mask in [0, 1] per
cell and channel). Raising the mask to p > 1 keeps what the network is sure of (a mask
near 1 stays near 1) and lets less of what it is unsure of into the vocals. The power runs
as repeated squaring and products (two products for p = 4): the runtime's Pow calls
std::pow per element, which would cost a large share of the call's budget.

Usage: python3 -m model_pipeline.train.sharpen IN.onnx OUT.onnx --power P
"""
import argparse
import sys

import onnx
from onnx import helper


def _power_nodes(source, power, prefix):
    """Nodes computing source^power (power a whole number >= 1); returns (nodes, output)."""
    nodes, result, square, k, step = [], None, source, power, 0
    while True:
        if k & 1:
            if result is None:
                result = square
            else:
                out = f"{prefix}_product_{step}"
                nodes.append(helper.make_node("Mul", [result, square], [out], name=out))
                result = out
        k >>= 1
        if not k:
            return nodes, result
        out = f"{prefix}_square_{step}"
        nodes.append(helper.make_node("Mul", [square, square], [out], name=out))
        square = out
        step += 1


def sharpen(model, power):
    """A copy of model (onnx.ModelProto) whose output is mixture x mask^power."""
    if int(power) != power or power < 1:
        raise ValueError(f"the power must be a whole number of at least 1, not {power}")
    power = int(power)
    out = onnx.ModelProto()
    out.CopyFrom(model)
    graph = out.graph
    output = graph.output[0].name
    last = [i for i, n in enumerate(graph.node) if output in n.output]
    node = graph.node[last[0]] if last else None
    inp = graph.input[0].name
    if node is None or node.op_type != "Mul" or inp not in node.input or len(node.input) != 2:
        raise ValueError(f"the model's output is not {inp} x mask")
    mask = node.input[1] if node.input[0] == inp else node.input[0]
    if power == 1:
        return out
    nodes, sharpened = _power_nodes(mask, power, "/mask_power")
    node.input[:] = [inp, sharpened]
    for k, n in enumerate(nodes):
        graph.node.insert(last[0] + k, n)
    out.doc_string = (out.doc_string + f"; mask raised to the power {power}").lstrip("; ")
    onnx.checker.check_model(out)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--power", type=int, required=True)
    args = ap.parse_args(argv)
    onnx.save(sharpen(onnx.load(args.source), args.power), args.target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
