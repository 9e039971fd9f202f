#!/usr/bin/python3
"""Configures a fresh build tree with -DPARTIVA_MODEL=MODEL and -DPARTIVA_MODEL_KEY=KEY
(no plug-in, tests or benchmarks), builds only the scrambled model image and fails
unless that image is model XOR key and the generated assembler file embeds it with
that key.

usage: check_embedded_model.py CMAKE GENERATOR SOURCE_DIR WORK_DIR MODEL KEY_HEX64
"""

import os
import shutil
import subprocess
import sys

import numpy as np


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout)
        raise SystemExit(f"{' '.join(command)} failed with {done.returncode}")
    return done.stdout


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    cmake, generator, source, work, model_path, key_hex = argv[1:]
    # A fresh tree, so that nothing from an earlier configuration decides the model.
    shutil.rmtree(work, ignore_errors=True)
    run([cmake, "-S", source, "-B", work, "-G", generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DPARTIVA_BUILD_PLUGIN=OFF", "-DPARTIVA_BUILD_TESTS=OFF", "-DPARTIVA_BUILD_BENCHMARKS=OFF",
         f"-DPARTIVA_PYTHON={sys.executable}", f"-DPARTIVA_MODEL={model_path}", f"-DPARTIVA_MODEL_KEY={key_hex}"])
    log = run([cmake, "--build", work, "--target", "partiva_model_image"])
    if os.path.abspath(model_path) not in log:
        print(log)
        return fail(f"the build did not check and scramble {model_path}")

    model = np.fromfile(model_path, dtype=np.uint8)
    key = np.frombuffer(bytes.fromhex(key_hex), dtype=np.uint8)
    stored_path = os.path.join(work, "inference", "model.scrambled")
    stored = np.fromfile(stored_path, dtype=np.uint8)
    if stored.size != model.size:
        return fail(f"stored image has {stored.size} bytes, the model {model.size}")
    expected = model ^ key[np.arange(model.size) % key.size]
    wrong = np.flatnonzero(stored != expected)
    if wrong.size:
        return fail(f"{wrong.size} stored bytes differ from model XOR key, the first at offset {wrong[0]}")

    with open(os.path.join(work, "inference", "ModelImage.S"), encoding="utf-8") as f:
        assembler = f.read()
    key_bytes = ",".join(f"0x{key_hex[i:i + 2]}" for i in range(0, 64, 2))
    for needle, what in ((stored_path, "the stored image"), (key_bytes, "the key")):
        if needle not in assembler:
            return fail(f"ModelImage.S does not embed {what} ({needle})")
    print(f"embedded {model_path}: {model.size} bytes, stored as model XOR key")
    return 0


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
