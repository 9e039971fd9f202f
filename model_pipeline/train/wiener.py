#!/usr/bin/python3
"""Adds a multichannel Wiener stage to an exported model: the stereo image as a second cue.

The network's vocal estimate V and the rest A = X - V (X the mixture) each give an
amplitude per cell, v = the root mean square of the two channels' magnitudes (a for the
rest), and a spatial covariance per bin over the 256-frame window,
R_v = sum V V^H / sum |V|^2 / 2 (R_a likewise). The vocals become

    v R_v (v R_v + a R_a + delta I)^-1 X,    delta = 1e-3 x the mean diagonal.

Amplitudes rather than powers: where voice and rest share one image the stage returns
v / (v + a) X, the network's own mask, so it adds the spatial cue without sharpening.
Everything is elementwise or a sum over frames, in the model's real layout
(channels: left real, left imaginary, right real, right imaginary).

Usage: python3 -m model_pipeline.train.wiener IN.onnx OUT.onnx
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

REGULARISATION = 1e-3
FLOOR = 1e-12  # keeps silent windows (all zero) from dividing zero by zero


def reference(mixture, vocals):
    """The stage in complex numpy: mixture, vocals 1 x 4 x T x F -> 1 x 4 x T x F."""
    x = mixture[0, 0::2].astype(np.complex128) + 1j * mixture[0, 1::2]   # 2 x T x F
    v = vocals[0, 0::2].astype(np.complex128) + 1j * vocals[0, 1::2]
    a = x - v

    def amplitude_and_image(s):
        amp = np.sqrt((np.abs(s) ** 2).mean(axis=0))                        # T x F
        cov = np.einsum("itf,jtf->fij", s, s.conj())                        # F x 2 x 2
        norm = (np.abs(s) ** 2).sum(axis=(0, 1)) / 2 + FLOOR
        return amp, cov / norm[:, None, None]

    av, rv = amplitude_and_image(v)
    aa, ra = amplitude_and_image(a)
    c = av[..., None, None] * rv[None] + aa[..., None, None] * ra[None]     # T x F x 2 x 2
    delta = REGULARISATION * np.real(c[..., 0, 0] + c[..., 1, 1]) / 2 + FLOOR
    c = c + delta[..., None, None] * np.eye(2)
    w = np.linalg.solve(c, np.moveaxis(x, 0, -1)[..., None])[..., 0]      # T x F x 2
    y = av[..., None] * np.einsum("fij,tfj->tfi", rv, w)
    out = np.empty_like(mixture, dtype=np.float64)
    out[0, 0::2] = np.moveaxis(y.real, -1, 0)
    out[0, 1::2] = np.moveaxis(y.imag, -1, 0)
    return out


class _Builder:
    """Appends elementwise nodes with generated names."""

    def __init__(self, prefix):
        self.prefix, self.nodes, self.inits, self.count = prefix, [], [], 0

    def op(self, kind, *inputs, **attrs):
        name = f"{self.prefix}/{kind}_{self.count}"
        self.count += 1
        self.nodes.append(helper.make_node(kind, list(inputs), [name], name=name, **attrs))
        return name

    def const(self, value, dtype=np.float32):
        name = f"{self.prefix}/const_{len(self.inits)}"
        self.inits.append(onnx.numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def split4(self, source):
        names = [f"{self.prefix}/{source.strip('/')}_part_{k}" for k in range(4)]
        self.nodes.append(helper.make_node("Split", [source], names, name=names[0] + "_split", axis=1))
        return names

    def add(self, *terms):
        out = terms[0]
        for t in terms[1:]:
            out = self.op("Add", out, t)
        return out

    def mul(self, *factors):
        out = factors[0]
        for f in factors[1:]:
            out = self.op("Mul", out, f)
        return out

    def complex_mul(self, ar, ai, br, bi, conjugate_a=False):
        if conjugate_a:
            return self.add(self.mul(ar, br), self.mul(ai, bi)), self.op("Sub", self.mul(ar, bi), self.mul(ai, br))
        return self.op("Sub", self.mul(ar, br), self.mul(ai, bi)), self.add(self.mul(ar, bi), self.mul(ai, br))


def _image(b, parts, frames_axis):
    """Amplitude per cell and the normalised spatial covariance (r11, r22, r12 re, r12 im)."""
    lr, li, rr, ri = parts
    pl = b.add(b.mul(lr, lr), b.mul(li, li))
    pr = b.add(b.mul(rr, rr), b.mul(ri, ri))
    half = b.const(0.5)
    amp = b.op("Sqrt", b.mul(b.add(pl, pr), half))
    # V_L conj(V_R)
    cross_re = b.add(b.mul(lr, rr), b.mul(li, ri))
    cross_im = b.op("Sub", b.mul(li, rr), b.mul(lr, ri))
    sums = [b.op("ReduceSum", s, frames_axis, keepdims=1) for s in (pl, pr, cross_re, cross_im)]
    norm = b.add(b.mul(b.add(sums[0], sums[1]), half), b.const(FLOOR))
    return amp, [b.op("Div", s, norm) for s in sums]


def add_wiener(model):
    """A copy of model (onnx.ModelProto) whose vocals pass through the multichannel Wiener stage."""
    out = onnx.ModelProto()
    out.CopyFrom(model)
    graph = out.graph
    mixture, vocals = graph.input[0].name, graph.output[0].name
    network = "/wiener/network_vocals"
    for node in graph.node:
        node.output[:] = [network if o == vocals else o for o in node.output]
        node.input[:] = [network if i == vocals else i for i in node.input]
    b = _Builder("/wiener")
    frames_axis = b.const([2], np.int64)
    x = b.split4(mixture)
    v = b.split4(network)
    a = b.split4(b.op("Sub", mixture, network))
    amp_v, (v11, v22, v12r, v12i) = _image(b, v, frames_axis)
    amp_a, (a11, a22, a12r, a12i) = _image(b, a, frames_axis)
    c11 = b.add(b.mul(amp_v, v11), b.mul(amp_a, a11))
    c22 = b.add(b.mul(amp_v, v22), b.mul(amp_a, a22))
    c12r = b.add(b.mul(amp_v, v12r), b.mul(amp_a, a12r))
    c12i = b.add(b.mul(amp_v, v12i), b.mul(amp_a, a12i))
    delta = b.add(b.mul(b.add(c11, c22), b.const(REGULARISATION / 2)), b.const(FLOOR))
    c11, c22 = b.add(c11, delta), b.add(c22, delta)
    det = b.op("Sub", b.mul(c11, c22), b.add(b.mul(c12r, c12r), b.mul(c12i, c12i)))
    xlr, xli, xrr, xri = x
    # W = C^-1 X with C^-1 = [[c22, -c12], [-conj(c12), c11]] / det
    t_r, t_i = b.complex_mul(c12r, c12i, xrr, xri)
    wl_r = b.op("Div", b.op("Sub", b.mul(c22, xlr), t_r), det)
    wl_i = b.op("Div", b.op("Sub", b.mul(c22, xli), t_i), det)
    t_r, t_i = b.complex_mul(c12r, c12i, xlr, xli, conjugate_a=True)
    wr_r = b.op("Div", b.op("Sub", b.mul(c11, xrr), t_r), det)
    wr_i = b.op("Div", b.op("Sub", b.mul(c11, xri), t_i), det)
    # Y = v R_v W
    t_r, t_i = b.complex_mul(v12r, v12i, wr_r, wr_i)
    yl_r = b.mul(amp_v, b.add(b.mul(v11, wl_r), t_r))
    yl_i = b.mul(amp_v, b.add(b.mul(v11, wl_i), t_i))
    t_r, t_i = b.complex_mul(v12r, v12i, wl_r, wl_i, conjugate_a=True)
    yr_r = b.mul(amp_v, b.add(t_r, b.mul(v22, wr_r)))
    yr_i = b.mul(amp_v, b.add(t_i, b.mul(v22, wr_i)))
    b.nodes.append(helper.make_node("Concat", [yl_r, yl_i, yr_r, yr_i], [vocals], name="/wiener/vocals", axis=1))
    graph.node.extend(b.nodes)
    graph.initializer.extend(b.inits)
    out.doc_string = (out.doc_string + "; multichannel Wiener stage").lstrip("; ")
    onnx.checker.check_model(out)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source")
    ap.add_argument("target")
    args = ap.parse_args(argv)
    onnx.save(add_wiener(onnx.load(args.source)), args.target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
