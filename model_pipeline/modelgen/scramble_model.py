#!/usr/bin/python3
"""Writes the stored form of a model: stored[i] = model[i] XOR key[i mod 32]."""

import sys

import numpy as np


def main(argv):
    if len(argv) != 4:
        print(f"usage: {argv[0]} MODEL KEY_HEX64 OUTPUT", file=sys.stderr)
        return 2
    model_path, key_hex, output_path = argv[1:]
    key = bytes.fromhex(key_hex)
    if len(key) != 32:
        print(f"the key must be 32 bytes (64 hex digits), got {len(key)} bytes", file=sys.stderr)
        return 1
    model = np.fromfile(model_path, dtype=np.uint8)
    if model.size == 0:
        print(f"model {model_path} is empty", file=sys.stderr)
        return 1
    stored = model ^ np.resize(np.frombuffer(key, dtype=np.uint8), model.size)
    stored.tofile(output_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
