"""The STFT and model constants, read from resources/model_contract.json, which the C++
build reads too: the one place they are written down."""
import json
import os

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "model_contract.json")

with open(_PATH) as _f:
    _c = json.load(_f)

N_FFT = int(_c["fftSize"])
HOP = int(_c["hopSize"])
FRAMES = int(_c["numFrames"])
BINS = int(_c["numBins"])
RATE = int(_c["modelSampleRate"])
SHAPE = [1, 4, FRAMES, BINS]  # batch x (real, imaginary per channel) x frames x bins
assert BINS == N_FFT // 2, "the model's bins are the FFT's without the Nyquist bin"
