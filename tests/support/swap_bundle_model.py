#!/usr/bin/python3
"""Copies a built Partiva.vst3 bundle and puts another model into the copy's binary.

The binary holds the scrambled model followed by its 64-bit length; the copy gets the
new model scrambled with the same key at the same place and its own length. The new
model must not be larger than the one it replaces.

    swap_bundle_model.py BUNDLE STORED_IMAGE KEY_HEX MODEL OUT_BUNDLE

STORED_IMAGE is the build's scrambled image of the embedded model, KEY_HEX the 64 hex
digits of its key.
"""

import os
import shutil
import struct
import sys


def main(argv):
    bundle, stored_path, key_hex, model_path, out_bundle = argv[1:6]
    stored = open(stored_path, "rb").read()
    key = bytes.fromhex(key_hex)
    model = open(model_path, "rb").read()
    if len(model) > len(stored):
        print(f"{model_path} is larger than the embedded model", file=sys.stderr)
        return 1

    if os.path.exists(out_bundle):
        shutil.rmtree(out_bundle)
    os.makedirs(os.path.dirname(os.path.abspath(out_bundle)), exist_ok=True)
    shutil.copytree(bundle, out_bundle, symlinks=True)
    binary = os.path.join(out_bundle, "Contents", "x86_64-linux", "Partiva.so")
    data = bytearray(open(binary, "rb").read())

    at = data.find(stored + struct.pack("<Q", len(stored)))
    if at < 0 or data.find(stored, at + 1) >= 0:
        print("the embedded model was not found exactly once", file=sys.stderr)
        return 1
    scrambled = bytes(b ^ key[i % len(key)] for i, b in enumerate(model))
    data[at:at + len(model)] = scrambled
    data[at + len(stored):at + len(stored) + 8] = struct.pack("<Q", len(model))
    open(binary, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
