"""Runs one float32 request through the nqruntime module and compares every
output with what the card's int8 arithmetic gives in numpy.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/infer.py MODEL
"""

import sys

import numpy as np

import nqruntime


def main(path):
    accelerator = nqruntime.Accelerator("auto")
    model = nqruntime.Model(path)
    model.launch(accelerator)
    shape = tuple(model.get_model_input_shape()[0])
    if len(shape) == 3:
        shape = (1,) + shape
    x = (6.5 * np.arange(int(np.prod(shape))) - 150).astype(np.float32).reshape(shape)
    expected = np.clip(np.floor(x + 0.5), -128, 127)
    for index, output in enumerate(model.infer([x])):
        y = np.asarray(output)
        difference = float(np.max(np.abs(y - expected))) if y.shape == expected.shape else float("inf")
        print(f"python output {index}: {y.shape}, largest difference from numpy {difference}")
    model.dispose()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: infer.py MODEL", file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(sys.argv[1]))
    except nqruntime.NqRuntimeError as error:
        print(str(error).split("\n")[0], file=sys.stderr)
        sys.exit(1)
