#!/usr/bin/python3
"""Fails unless an ONNX model has exactly the interface the engine feeds and reads:
one float input and one float output, both with the fixed shape 1 x 4 x 256 x 2048."""

import sys

import onnx

from model_pipeline.contract import SHAPE as EXPECTED_SHAPE


def describe(value_info):
    tensor = value_info.type.tensor_type
    dims = [d.dim_value if d.HasField("dim_value") else (d.dim_param or "?") for d in tensor.shape.dim]
    elem = onnx.TensorProto.DataType.Name(tensor.elem_type) if tensor.elem_type else "unknown"
    return f"'{value_info.name}' {elem} {dims}"


def problems_of(model):
    found = []
    graph = model.graph
    initializer_names = {t.name for t in graph.initializer}
    # Older IR versions list initializers among the inputs; they are not fed by the caller.
    inputs = [i for i in graph.input if i.name not in initializer_names]
    for role, values in (("input", inputs), ("output", list(graph.output))):
        if len(values) != 1:
            found.append(f"expected exactly one {role}, found {len(values)}: "
                         + ", ".join(describe(v) for v in values))
            continue
        value = values[0]
        if not value.type.HasField("tensor_type"):
            found.append(f"{role} {value.name} is not a tensor")
            continue
        tensor = value.type.tensor_type
        if tensor.elem_type != onnx.TensorProto.FLOAT:
            found.append(f"{role} {describe(value)} is not float32")
        dims = [d.dim_value if d.HasField("dim_value") else None for d in tensor.shape.dim]
        if dims != EXPECTED_SHAPE:
            found.append(f"{role} {describe(value)} must have the fixed shape {EXPECTED_SHAPE}")
    return found


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} MODEL.onnx", file=sys.stderr)
        return 2
    path = argv[1]
    try:
        model = onnx.load(path, load_external_data=False)
    except Exception as error:  # any parse failure means the file is no usable model
        print(f"Model {path} cannot be read as ONNX: {error}", file=sys.stderr)
        return 1
    found = problems_of(model)
    if found:
        print(f"Model {path} does not meet the model contract "
              f"(one float input and one float output, both {EXPECTED_SHAPE}):", file=sys.stderr)
        for problem in found:
            print(f"  - {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
