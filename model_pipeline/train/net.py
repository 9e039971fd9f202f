"""The learned separation network and its fixed front end, shared by training, evaluation and export.

Input: the model contract's mixture spectrogram, 1 x 4 x T x 2048 (real/imag of the
left channel, then of the right; T frames; bins of a 4096-point FFT at 44.1 kHz).
Output: the vocal spectrogram in the same layout, the mixture times one soft mask
per channel and cell (0 above bin USED_BINS, 11 kHz).

The front end pools the powers of the lower 1024 bins into BANDS bands (single bins
up to 690 Hz, where the harmonics of voice and bass lie 10 to 40 bins apart, wider
bands above) and gives the network three planes per cell: log power relative to the
window's mean, the inter-channel coherence 2 Re(L R*) / (|L|^2 + |R|^2) and the level
difference (|L|^2 - |R|^2) / (|L|^2 + |R|^2). A small U-Net (three scales, dilated
convolutions along time at the coarsest) predicts a mask per band and channel, which
is interpolated back to bins.
"""
import numpy as np
import torch
from torch import nn

from model_pipeline.contract import BINS as FULL_BINS

USED_BINS = 1024
SINGLE_BINS = 64
WIDE_BANDS = 96
BANDS = SINGLE_BINS + WIDE_BANDS


def band_edges():
    edges = list(range(SINGLE_BINS + 1))
    wide = np.geomspace(SINGLE_BINS, USED_BINS, WIDE_BANDS + 1)
    for e in wide[1:]:
        edges.append(max(int(round(e)), edges[-1] + 1))
    edges[-1] = USED_BINS
    assert len(edges) == BANDS + 1
    return edges


def pooling_matrices():
    """pool: bins x bands (band means); unpool: bands x bins (linear between band centres)."""
    e = band_edges()
    pool = np.zeros((USED_BINS, BANDS), np.float32)
    centres = np.zeros(BANDS)
    for k in range(BANDS):
        pool[e[k]:e[k + 1], k] = 1.0 / (e[k + 1] - e[k])
        centres[k] = 0.5 * (e[k] + e[k + 1] - 1)
    unpool = np.zeros((BANDS, USED_BINS), np.float32)
    for b in range(USED_BINS):
        j = np.searchsorted(centres, b)
        if j == 0:
            unpool[0, b] = 1
        elif j >= BANDS:
            unpool[BANDS - 1, b] = 1
        else:
            w = (b - centres[j - 1]) / (centres[j] - centres[j - 1])
            unpool[j - 1, b], unpool[j, b] = 1 - w, w
    return pool, unpool


def block(cin, cout, stride=1, dilation=1):
    pad = (dilation, 1)
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride=stride, padding=pad, dilation=(dilation, 1), bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def upsample(x):
    return nn.functional.interpolate(x, scale_factor=2.0, mode="nearest")


def add_unet(model, c0, c1, c2):
    """The U-Net both networks share, under the same names, so band weights load into either."""
    model.enc0 = nn.Sequential(block(3, c0), block(c0, c0))
    model.enc1 = nn.Sequential(block(c0, c1, stride=2), block(c1, c1))
    model.enc2 = nn.Sequential(block(c1, c2, stride=2), block(c2, c2, dilation=2), block(c2, c2, dilation=4),
                               block(c2, c2, dilation=8))
    model.up1 = nn.Conv2d(c2, c1, 1)
    model.dec1 = block(c1, c1)
    model.up0 = nn.Conv2d(c1, c0, 1)
    model.dec0 = block(c0, c0)
    model.head = nn.Conv2d(c0, 2, 1)
    nn.init.constant_(model.head.bias, -1.0)


class Separator(nn.Module):
    def __init__(self, c0=12, c1=24, c2=32):
        super().__init__()
        self.export_matmul = False
        self.gate_slope = 0.0
        pool, unpool = pooling_matrices()
        self.register_buffer("pool", torch.from_numpy(pool))
        self.register_buffer("unpool", torch.from_numpy(unpool))
        add_unet(self, c0, c1, c2)

    def project(self, x, w):
        """x @ w over the last axis. Debian's torch multiplies matrices with a generic BLAS,
        so training runs it as a 1 x 1 convolution; the export keeps the plain MatMul."""
        if self.export_matmul:
            return torch.matmul(x, w)
        shape = x.shape
        y = nn.functional.conv1d(x.reshape(-1, shape[-1], 1), w.t().unsqueeze(-1))
        return y.reshape(*shape[:-1], w.shape[1])

    def features(self, x):
        """x: B x 4 x T x 2048 -> B x 3 x T x BANDS."""
        x = x[:, :, :, :USED_BINS]
        lr, li, rr, ri = x[:, 0], x[:, 1], x[:, 2], x[:, 3]
        pl = self.project(lr * lr + li * li, self.pool)
        pr = self.project(rr * rr + ri * ri, self.pool)
        cross = self.project(lr * rr + li * ri, self.pool)
        total = pl + pr
        floor = total.mean(dim=(1, 2), keepdim=True) * 1e-4 + 1e-12
        level = torch.log(total / (floor * 1e4) + 1e-4)
        coherence = 2 * cross / (total + floor)
        difference = (pl - pr) / (total + floor)
        return torch.stack([level, coherence, difference], dim=1)

    def masks(self, x):
        f = self.features(x)
        e0 = self.enc0(f)
        e1 = self.enc1(e0)
        e2 = self.enc2(e1)
        # 1 x 1 convolution, then nearest-neighbour upsampling: a transposed convolution
        # takes a slow path in this torch build and is not more accurate here.
        d1 = self.dec1(upsample(self.up1(e2)) + e1)
        d0 = self.dec0(upsample(self.up0(d1)) + e0)
        m = torch.sigmoid(self.head(d0))  # B x 2 x T x BANDS
        if self.gate_slope:
            # A lead voice is never out of phase between the channels: bands whose
            # coherence is below -1 / slope are instrumental whatever the network says.
            m = m * torch.clamp(1 + self.gate_slope * f[:, 1:2], 0, 1)
        return self.project(m, self.unpool)  # B x 2 x T x USED_BINS

    def forward(self, x):
        m = self.masks(x)
        left, right = m[:, 0:1], m[:, 1:2]
        low = x[:, :, :, :USED_BINS] * torch.cat([left, left, right, right], dim=1)
        return nn.functional.pad(low, (0, FULL_BINS - USED_BINS))


HIGH_BANDS = 16  # log-spaced bands from 11 kHz to the top bin


def full_band_edges():
    """The low edges of band_edges() below USED_BINS, then HIGH_BANDS bands up to FULL_BINS."""
    edges = band_edges()
    for e in np.geomspace(USED_BINS, FULL_BINS, HIGH_BANDS + 1)[1:]:
        edges.append(max(int(round(e)), edges[-1] + 1))
    edges[-1] = FULL_BINS
    return edges


def interpolation_indices(edges):
    """For each bin: the two band indices around it and the weight of the second (linear
    between band centres), so a band value spreads to bins with two gathers."""
    nb = len(edges) - 1
    centres = np.array([0.5 * (edges[k] + edges[k + 1] - 1) for k in range(nb)])
    bins = np.arange(edges[-1])
    j = np.clip(np.searchsorted(centres, bins), 1, nb - 1)
    w = np.clip((bins - centres[j - 1]) / (centres[j] - centres[j - 1]), 0.0, 1.0)
    return (j - 1).astype(np.int64), j.astype(np.int64), w.astype(np.float32)


class FullBandSeparator(nn.Module):
    """Masks over the whole audible range, down to the single bin.

    The band U-Net of Separator (the same blocks, so its trained weights load) also sees
    HIGH_BANDS bands above 11 kHz and yields a mask logit per band and channel. Logits,
    the anti-phase gate and the band level are spread to all 2048 bins together (linear
    between band centres), and each bin's logit is corrected by what the bands cannot see:
    how far the bin stands above its band's level (a harmonic of the voice or of an
    instrument between them), with a learned weight per bin (zero at the start, so the
    correction begins as nothing). A per-cell layer of hidden units was measured too: 2.5
    times the runtime cost of the band network, over the budget with its margin.
    """

    def __init__(self, c0=12, c1=24, c2=32):
        super().__init__()
        self.front_end()
        add_unet(self, c0, c1, c2)
        self.output_stage()

    def front_end(self):
        """The fixed band pooling and spreading."""
        self.export_matmul = False
        self.gate_slope = 0.0
        edges = full_band_edges()
        self.bands = len(edges) - 1
        wide = np.zeros((FULL_BINS - SINGLE_BINS, self.bands - SINGLE_BINS), np.float32)
        for k in range(SINGLE_BINS, self.bands):
            wide[edges[k] - SINGLE_BINS:edges[k + 1] - SINGLE_BINS, k - SINGLE_BINS] = 1.0 / (edges[k + 1] - edges[k])
        self.register_buffer("pool", torch.from_numpy(wide))
        i0, i1, w = interpolation_indices(edges)
        self.register_buffer("idx0", torch.from_numpy(i0))
        self.register_buffer("idx1", torch.from_numpy(i1))
        self.register_buffer("w1", torch.from_numpy(w))
        unpool = np.zeros((self.bands, FULL_BINS), np.float32)
        unpool[i0, np.arange(FULL_BINS)] += 1 - w
        unpool[i1, np.arange(FULL_BINS)] += w
        self.register_buffer("unpool", torch.from_numpy(unpool), persistent=False)
        self.pan_slope = 0.0

    def output_stage(self):
        # Registered after the core, so the parameter order (and with it the optimiser's
        # state and the float sums of a rerun) stays that of the first full-band runs.
        self.peak_weight = nn.Parameter(torch.zeros(FULL_BINS))

    def project(self, x):
        """Band means of bins SINGLE_BINS... (the single bins are sliced, not multiplied)."""
        if self.export_matmul:
            wide = torch.matmul(x[..., SINGLE_BINS:], self.pool)
        else:
            shape = x[..., SINGLE_BINS:].shape
            wide = nn.functional.conv1d(x[..., SINGLE_BINS:].reshape(-1, shape[-1], 1), self.pool.t().unsqueeze(-1))
            wide = wide.reshape(*shape[:-1], self.pool.shape[1])
        return torch.cat([x[..., :SINGLE_BINS], wide], dim=-1)

    def spread(self, x):
        """Band values -> bins, linear between band centres. The runtime multiplies by the
        interpolation matrix three times faster than it gathers along the last axis."""
        if self.export_matmul:
            return torch.matmul(x, self.unpool)
        return x.index_select(-1, self.idx0) * (1 - self.w1) + x.index_select(-1, self.idx1) * self.w1

    def band_features(self, x):
        """B x 4 x T x 2048 -> the three planes per band (B x 3 x T x bands) and the powers
        the output stage needs."""
        lr, li, rr, ri = x[:, 0], x[:, 1], x[:, 2], x[:, 3]
        bl, br = lr * lr + li * li, rr * rr + ri * ri
        pl, pr, cross = self.project(bl), self.project(br), self.project(lr * rr + li * ri)
        total = pl + pr
        floor = total.mean(dim=(1, 2), keepdim=True) * 1e-4 + 1e-12
        level = torch.log(total / (floor * 1e4) + 1e-4)
        coherence = 2 * cross / (total + floor)
        difference = (pl - pr) / (total + floor)
        return torch.stack([level, coherence, difference], dim=1), (bl + br, total, floor)

    def bin_masks(self, logits, f, powers):
        """Two mask logits per band and channel -> masks over all bins, with the gates."""
        bins_power, total, floor = powers
        gate = torch.clamp(1 + self.gate_slope * f[:, 1:2], 0, 1) if self.gate_slope else torch.ones_like(f[:, 1:2])
        if self.pan_slope:
            # Nor is a sound that lies in one channel alone (|difference| near 1).
            gate = gate * torch.clamp(self.pan_slope * (1 - torch.abs(f[:, 2:3])), 0, 1)
        bands = torch.cat([logits, gate, torch.log(total + floor).unsqueeze(1)], dim=1)
        b = self.spread(bands)  # B x 4 x T x FULL_BINS: two logits, gate, log band level
        peak = torch.log(bins_power + floor).unsqueeze(1) - b[:, 3:4]
        return torch.sigmoid(b[:, 0:2] + self.peak_weight * peak) * b[:, 2:3]

    def masks(self, x):
        f, powers = self.band_features(x)
        e0 = self.enc0(f)
        e1 = self.enc1(e0)
        e2 = self.enc2(e1)
        d1 = self.dec1(upsample(self.up1(e2)) + e1)
        d0 = self.dec0(upsample(self.up0(d1)) + e0)
        return self.bin_masks(self.head(d0), f, powers)

    def forward(self, x):
        m = self.masks(x)
        left, right = m[:, 0:1], m[:, 1:2]
        return x * torch.cat([left, left, right, right], dim=1)


def pointwise(cin, cout, bias=True):
    """A 1 x 1 convolution. Its dilation changes nothing, but single-threaded torch sends
    undilated 1 x 1 convolutions of small batches to its generic path (a training step of
    the band-time network took 22 s instead of 1 s) and dilated ones to oneDNN."""
    return nn.Conv2d(cin, cout, 1, dilation=2, bias=bias)


def separable(channels, expand, dilation):
    """Depthwise 3 x 3 (time x band, dilated) then two pointwise layers: mixes across time
    and bands at the cost of a 1 x 1 convolution."""
    dt, df = dilation
    return nn.Sequential(
        nn.Conv2d(channels, channels, 3, padding=(dt, df), dilation=(dt, df), groups=channels, bias=False),
        pointwise(channels, expand, bias=False), nn.BatchNorm2d(expand), nn.ReLU(inplace=True),
        pointwise(expand, channels))


class Residual(nn.Module):
    def __init__(self, body):
        super().__init__()
        self.body = body
        with torch.no_grad():  # each block starts near the identity, so a deep stack trains
            body[-1].weight.mul_(0.1)
            body[-1].bias.zero_()

    def forward(self, x):
        return x + self.body(x)


# (time dilation, band dilation) of the core's blocks, at a quarter of the frame rate and
# an eighth of the bands: kernels of 3 reach +-30 steps (+-120 frames, 2.8 s) and +-17 of
# the 22 band groups. Training crops must hold that reach before the frames the loss
# weighs most, or the network learns on zeros what it meets as music in the window.
CORE_DILATIONS = ((1, 1), (2, 2), (4, 4), (8, 1), (1, 2), (2, 4), (4, 1), (8, 2))


class BandTimeSeparator(FullBandSeparator):
    """The full-band network's front end and output stage around a larger core.

    Bands (176 per frame, three planes each) pass an encoder that halves time and bands
    (T x 176 -> T/2 x 88), then halves time and quarters the bands into the core's grid
    (T/4 x 22). There a stack of residual blocks, each a dilated depthwise 3 x 3
    convolution and two pointwise layers, models time over the whole window and frequency
    across the band groups; a decoder with skips brings the result back to every frame and
    band. The output stage (band logits spread to bins, the per-bin correction, the
    gates) is the full-band network's. Nearly all of the weights and of the cost are in
    the core, on a grid 32 times smaller than the bands'.
    """

    def __init__(self, c0=16, c1=48, width=160, expand=320, dilations=CORE_DILATIONS):
        nn.Module.__init__(self)
        self.front_end()
        self.enc0 = block(3, c0)
        self.enc1 = nn.Sequential(nn.Conv2d(c0, c1, 2, stride=2, bias=False), nn.BatchNorm2d(c1), nn.ReLU(inplace=True))
        self.enc2 = nn.Sequential(nn.Conv2d(c1, width, (2, 4), stride=(2, 4), bias=False), nn.BatchNorm2d(width),
                                  nn.ReLU(inplace=True))
        self.core = nn.Sequential(*[Residual(separable(width, expand, d)) for d in dilations])
        self.up1 = pointwise(width, c1)
        self.dec1 = Residual(separable(c1, 2 * c1, (1, 1)))
        self.up0 = pointwise(c1, c0)
        self.dec0 = Residual(separable(c0, 2 * c0, (1, 1)))
        self.head = pointwise(c0, 2)
        nn.init.constant_(self.head.bias, -1.0)
        # The spread stays one product over all bands: multiplying only the wide ones and
        # joining the single bins on was no faster in the runtime and held 21 MB more.
        self.output_stage()

    def masks(self, x):
        f, powers = self.band_features(x)
        frames = int(f.shape[2])  # fixed in the exported graph
        # Time (a training crop) is padded to a multiple of 4; 176 bands divide by 8.
        g = nn.functional.pad(f, (0, 0, 0, (-frames) % 4)) if frames % 4 else f
        e0 = self.enc0(g)
        e1 = self.enc1(e0)
        e2 = self.core(self.enc2(e1))
        u1 = nn.functional.interpolate(self.up1(e2), scale_factor=(2.0, 4.0), mode="nearest")
        d1 = self.dec1(u1 + e1)
        d0 = self.dec0(upsample(self.up0(d1)) + e0)
        logits = self.head(d0)[:, :, :frames]
        return self.bin_masks(logits, f, powers)


def load_folded_onnx(model, path):
    """Loads a Separator exported to ONNX (batch norm folded into the convolutions) into the
    same blocks of model: each convolution gets the folded weight, its batch norm becomes the
    folded bias with unit scale (so it must stay in evaluation mode: see freeze_norms)."""
    import onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    init = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    convs = [[init[i].copy() for i in n.input[1:]] for n in m.graph.node if n.op_type == "Conv"]
    blocks = [b for seq in (model.enc0, model.enc1, model.enc2) for b in seq] + [model.dec1, model.dec0]
    order = blocks[:8] + [model.up1, blocks[8], model.up0, blocks[9], model.head]
    if len(convs) != len(order):
        raise ValueError(f"{path}: {len(convs)} convolutions, the network has {len(order)}")
    with torch.no_grad():
        for layer, (w, b) in zip(order, convs):
            if isinstance(layer, nn.Conv2d):
                layer.weight.copy_(torch.from_numpy(w))
                layer.bias.copy_(torch.from_numpy(b))
            else:
                conv, norm = layer[0], layer[1]
                conv.weight.copy_(torch.from_numpy(w))
                norm.weight.fill_(1.0)
                norm.bias.copy_(torch.from_numpy(b))
                norm.running_mean.zero_()
                norm.running_var.fill_(1.0 - norm.eps)


def freeze_norms(model):
    """Batch norms in evaluation mode (fixed statistics) while the rest trains."""
    for mod in model.modules():
        if isinstance(mod, nn.BatchNorm2d):
            mod.eval()
