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

from tools.contract import BINS as FULL_BINS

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


class Separator(nn.Module):
    def __init__(self, c0=12, c1=24, c2=32):
        super().__init__()
        self.export_matmul = False
        self.gate_slope = 0.0
        pool, unpool = pooling_matrices()
        self.register_buffer("pool", torch.from_numpy(pool))
        self.register_buffer("unpool", torch.from_numpy(unpool))
        self.enc0 = nn.Sequential(block(3, c0), block(c0, c0))
        self.enc1 = nn.Sequential(block(c0, c1, stride=2), block(c1, c1))
        self.enc2 = nn.Sequential(block(c1, c2, stride=2), block(c2, c2, dilation=2), block(c2, c2, dilation=4),
                                  block(c2, c2, dilation=8))
        self.up1 = nn.Conv2d(c2, c1, 1)
        self.dec1 = block(c1, c1)
        self.up0 = nn.Conv2d(c1, c0, 1)
        self.dec0 = block(c0, c0)
        self.head = nn.Conv2d(c0, 2, 1)
        nn.init.constant_(self.head.bias, -1.0)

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
