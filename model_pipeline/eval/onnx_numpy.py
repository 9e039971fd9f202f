"""Runs small ONNX graphs in numpy (there is no ONNX Runtime Python package here).

Covers the operators of the hand-built separation graphs and of the learned networks
(convolutions, matrix products, nearest-neighbour resizing, shape operators); an
unknown operator or attribute stops with its name rather than guessing."""
import numpy as np
import onnx
from onnx import numpy_helper


def _pool(x, attrs, reduce):
    k = list(attrs.get("kernel_shape"))
    pads = list(attrs.get("pads", [0] * (2 * len(k))))
    strides = list(attrs.get("strides", [1] * len(k)))
    dil = list(attrs.get("dilations", [1] * len(k)))
    nd = len(k)
    fill = -np.inf if reduce == "max" else np.nan
    pad_width = [(0, 0)] * (x.ndim - nd) + [(pads[i], pads[i + nd]) for i in range(nd)]
    xp = np.pad(x.astype(np.float64), pad_width, constant_values=fill)
    out_shape = [(xp.shape[x.ndim - nd + i] - (k[i] - 1) * dil[i] - 1) // strides[i] + 1 for i in range(nd)]
    acc = None
    count = None
    for offs in np.ndindex(*k):
        sl = [slice(None)] * (x.ndim - nd) + [slice(offs[i] * dil[i], offs[i] * dil[i] + strides[i] * (out_shape[i] - 1) + 1,
                                                     strides[i]) for i in range(nd)]
        v = xp[tuple(sl)]
        if reduce == "max":
            acc = v if acc is None else np.maximum(acc, v)
        else:
            valid = ~np.isnan(v)
            acc = np.where(valid, v, 0) if acc is None else acc + np.where(valid, v, 0)
            count = valid.astype(np.float64) if count is None else count + valid
    if reduce == "avg":
        acc = acc / (count if attrs.get("count_include_pad", 0) == 0 else np.prod(k))
    return acc.astype(x.dtype)


def _conv(x, w, b, attrs):
    groups = attrs.get("group", 1)
    if groups != 1:
        # Each group is a convolution of its own channels (depthwise when one per group).
        a = {k: v for k, v in attrs.items() if k != "group"}
        cin, cout = x.shape[1] // groups, w.shape[0] // groups
        y = np.concatenate([_conv(x[:, g * cin:(g + 1) * cin], w[g * cout:(g + 1) * cout], None, a)
                            for g in range(groups)], axis=1)
        if b is not None:
            y += b.reshape((1, -1) + (1,) * (w.ndim - 2))
        return y
    nd = w.ndim - 2
    k = w.shape[2:]
    pads = list(attrs.get("pads", [0] * (2 * nd)))
    strides = list(attrs.get("strides", [1] * nd))
    dil = list(attrs.get("dilations", [1] * nd))
    if attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
        raise NotImplementedError("auto_pad is not simulated")
    xp = np.pad(x, [(0, 0), (0, 0)] + [(pads[i], pads[i + nd]) for i in range(nd)])
    out_shape = [(xp.shape[2 + i] - (k[i] - 1) * dil[i] - 1) // strides[i] + 1 for i in range(nd)]
    y = np.zeros((x.shape[0], w.shape[0], *out_shape), np.float32)
    for offs in np.ndindex(*k):
        sl = [slice(None), slice(None)] + [slice(offs[i] * dil[i], offs[i] * dil[i] + strides[i] * (out_shape[i] - 1) + 1,
                                                 strides[i]) for i in range(nd)]
        # batch x cin x ... with cout x cin -> batch x cout x ...
        y += np.einsum("bc...,oc->bo...", xp[tuple(sl)], w[(slice(None), slice(None)) + offs], optimize=True)
    if b is not None:
        y += b.reshape((1, -1) + (1,) * nd)
    return y


def _resize(x, scales, sizes, attrs):
    mode = attrs.get("mode", b"nearest")
    coord = attrs.get("coordinate_transformation_mode", b"half_pixel")
    if mode not in (b"nearest", "nearest") or coord not in (b"asymmetric", "asymmetric"):
        raise NotImplementedError(f"Resize with mode {mode} and coordinates {coord} is not simulated")
    if sizes is None or len(sizes) == 0:
        sizes = [int(np.floor(n * s)) for n, s in zip(x.shape, scales)]
        scales = list(scales)
    else:
        scales = [s / n for s, n in zip(sizes, x.shape)]
    for axis, (n, s) in enumerate(zip(sizes, scales)):
        if n != x.shape[axis]:
            idx = np.minimum(np.floor(np.arange(n) / s).astype(np.int64), x.shape[axis] - 1)
            x = np.take(x, idx, axis=axis)
    return x


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def run_graph(model, feeds):
    env = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    env.update(feeds)
    binary = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide, "Pow": np.power,
              "Max": np.maximum, "Min": np.minimum}
    unary = {"Sqrt": np.sqrt, "Neg": np.negative, "Abs": np.abs, "Exp": np.exp, "Log": np.log,
             "Relu": lambda v: np.maximum(v, 0), "Sigmoid": lambda v: 1 / (1 + np.exp(-v)),
             "Reciprocal": np.reciprocal, "Identity": lambda v: v}
    for node in model.graph.node:
        a = _attrs(node)
        ins = [env[i] if i else None for i in node.input]
        op = node.op_type
        if op in binary:
            out = [binary[op](ins[0], ins[1]).astype(ins[0].dtype)]
        elif op in unary:
            out = [unary[op](ins[0]).astype(ins[0].dtype)]
        elif op == "Clip":
            lo = ins[1] if len(ins) > 1 and ins[1] is not None else -np.inf
            hi = ins[2] if len(ins) > 2 and ins[2] is not None else np.inf
            out = [np.clip(ins[0], lo, hi).astype(ins[0].dtype)]
        elif op == "Split":
            axis = a.get("axis", 0)
            sizes = ins[1] if len(ins) > 1 and ins[1] is not None else a.get("split")
            if sizes is None:
                out = np.split(ins[0], len(node.output), axis=axis)
            else:
                out = np.split(ins[0], np.cumsum(sizes)[:-1], axis=axis)
        elif op == "Concat":
            out = [np.concatenate(ins, axis=a["axis"])]
        elif op == "MaxPool":
            out = [_pool(ins[0], a, "max")]
        elif op == "AveragePool":
            out = [_pool(ins[0], a, "avg")]
        elif op == "Slice":
            starts, ends = ins[1], ins[2]
            axes = ins[3] if len(ins) > 3 and ins[3] is not None else np.arange(len(starts))
            steps = ins[4] if len(ins) > 4 and ins[4] is not None else np.ones(len(starts), np.int64)
            sl = [slice(None)] * ins[0].ndim
            for s, e, ax, st in zip(starts, ends, axes, steps):
                sl[int(ax)] = slice(int(s), int(e), int(st))
            out = [ins[0][tuple(sl)]]
        elif op == "Pad":
            if a.get("mode", b"constant") not in (b"constant", "constant"):
                raise NotImplementedError("only constant padding is simulated")
            p = ins[1]
            value = ins[2] if len(ins) > 2 and ins[2] is not None else 0
            nd = ins[0].ndim
            out = [np.pad(ins[0], [(int(p[i]), int(p[i + nd])) for i in range(nd)], constant_values=value)]
        elif op == "Constant":
            out = [numpy_helper.to_array(a["value"])]
        elif op == "Conv":
            out = [_conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)]
        elif op == "MatMul":
            out = [np.matmul(ins[0], ins[1]).astype(ins[0].dtype)]
        elif op == "Resize":
            out = [_resize(ins[0], ins[2] if len(ins) > 2 else None, ins[3] if len(ins) > 3 else None, a)]
        elif op == "Reshape":
            shape = [int(d) if d != 0 else ins[0].shape[i] for i, d in enumerate(ins[1])]
            out = [ins[0].reshape(shape)]
        elif op == "Transpose":
            out = [np.transpose(ins[0], a.get("perm"))]
        elif op == "Unsqueeze":
            axes = ins[1] if len(ins) > 1 else a["axes"]
            y = ins[0]
            for ax in sorted(int(v) % (y.ndim + len(axes)) for v in axes):
                y = np.expand_dims(y, ax)
            out = [y]
        elif op == "Squeeze":
            axes = ins[1] if len(ins) > 1 else a.get("axes")
            out = [np.squeeze(ins[0], axis=None if axes is None else tuple(int(v) for v in axes))]
        elif op == "Gather":
            out = [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
        elif op == "Cast":
            out = [ins[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[a["to"]])]
        elif op == "Shape":
            out = [np.array(ins[0].shape, np.int64)]
        elif op == "ConstantOfShape":
            value = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
            out = [np.full([int(d) for d in ins[0]], value.reshape(-1)[0], value.dtype)]
        elif op == "ReduceMean":
            axes = a.get("axes")
            out = [np.mean(ins[0], axis=None if axes is None else tuple(axes), keepdims=bool(a.get("keepdims", 1)))
                   .astype(ins[0].dtype)]
        elif op == "ReduceSum":  # axes as an input, as from opset 13
            axes = ins[1] if len(ins) > 1 and ins[1] is not None else None
            out = [np.sum(ins[0], axis=None if axes is None else tuple(int(v) for v in axes),
                          keepdims=bool(a.get("keepdims", 1))).astype(ins[0].dtype)]
        elif op == "Tanh":
            out = [np.tanh(ins[0])]
        elif op == "Where":
            out = [np.where(ins[0], ins[1], ins[2])]
        else:
            raise NotImplementedError(f"operator {op} is not simulated")
        for name, value in zip(node.output, out):
            env[name] = value
    return [env[o.name] for o in model.graph.output]


def load_model(path):
    """Returns a callable taking the 1 x 4 x 256 x 2048 input and giving the model's output."""
    model = onnx.load(path)
    name = [i.name for i in model.graph.input if i.name not in {t.name for t in model.graph.initializer}][0]
    return lambda x: run_graph(model, {name: np.asarray(x, dtype=np.float32)})[0]
