#!/usr/bin/python3
"""Exports a checkpoint of the learned network to the ONNX model contract.

Input "mixture", output "vocals", both float32 1 x 4 x 256 x 2048, opset 17.
The anti-phase gate (net.py) is switched on with slope GATE_SLOPE.
Batch normalisation is folded into the convolutions by the runtime; the band
pooling runs as MatMul, which the runtime multiplies quickly.

Usage: export.py CHECKPOINT OUT.onnx
"""
import sys

import onnx
import torch

from tools.train import net

SHAPE = (1, 4, 256, 2048)
GATE_SLOPE = 2.0


def export(model, out):
    model.eval()
    model.export_matmul = True
    with torch.no_grad():
        torch.onnx.export(model, torch.zeros(SHAPE), out, opset_version=17, input_names=["mixture"],
                          output_names=["vocals"], do_constant_folding=True)
    m = onnx.load(out)
    for d, n in zip(m.graph.output[0].type.tensor_type.shape.dim, SHAPE):
        d.Clear()
        d.dim_value = n
    m.producer_name = "partiva-train"
    m.doc_string = "Partiva learned separation network (tools/train)"
    onnx.checker.check_model(m)
    onnx.save(m, out)


def from_checkpoint(path):
    """The network a checkpoint (state dict) belongs to, with its weights."""
    state = torch.load(path)
    if "idx0" in state:
        model = net.FullBandSeparator()
    else:
        model = net.Separator()
    model.load_state_dict(state)
    return model


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} CHECKPOINT OUT.onnx", file=sys.stderr)
        return 2
    torch.manual_seed(0)
    model = from_checkpoint(argv[1])
    model.gate_slope = GATE_SLOPE
    export(model, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
