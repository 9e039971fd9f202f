#!/usr/bin/python3
"""Exports a checkpoint of the learned network to the ONNX model contract.

Input "mixture", output "vocals", both float32 1 x 4 x 256 x 2048, opset 17.
The anti-phase gate (net.py) is switched on with slope GATE_SLOPE.
Batch normalisation is folded into the convolutions by the runtime; the band
pooling runs as MatMul, which the runtime multiplies quickly.

Usage: python3 -m model_pipeline.train.export CHECKPOINT... OUT.onnx (several: their mean)
"""
import sys

import onnx
import torch

from model_pipeline.train import net

SHAPE = (1, 4, 256, 2048)
GATE_SLOPE = 2.0
PAN_SLOPE = 3.0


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
    m.doc_string = "Partiva learned separation network (model_pipeline/train)"
    onnx.checker.check_model(m)
    onnx.save(m, out)


def gates(model):
    """The fixed gates of the exported model: anti-phase material, and for the full-band
    network material in one channel only, is never the lead vocal."""
    model.gate_slope = GATE_SLOPE
    if hasattr(model, "pan_slope"):
        model.pan_slope = PAN_SLOPE
    return model


def from_checkpoint(*paths):
    """The network the checkpoints (state dicts) belong to, with their weights; several
    checkpoints of one run are averaged (the mean of the late steps of a noisy run is
    steadier than any one of them)."""
    states = [torch.load(p) for p in paths]
    state = {k: (sum(s[k].double() for s in states) / len(states)).to(v.dtype) if v.is_floating_point() else v
             for k, v in states[0].items()}
    if "core.0.body.0.weight" in state:
        model = net.BandTimeSeparator()
    elif "idx0" in state:
        model = net.FullBandSeparator()
    else:
        model = net.Separator()
    model.load_state_dict(state)
    return model


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} CHECKPOINT... OUT.onnx", file=sys.stderr)
        return 2
    torch.manual_seed(0)
    model = from_checkpoint(*argv[1:-1])
    gates(model)
    export(model, argv[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
