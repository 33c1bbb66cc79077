"""Runs one float32 request step by step through the nqruntime module:
buffers acquired, the input repositioned into device layout, buffer
inference, the output repositioned back, the buffers released; then the
input carried to the card as NPUData and back. Each path is compared with
what the card's int8 arithmetic gives in numpy.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/manual_path.py MODEL
"""

import sys

import numpy as np

import nqruntime


def largest_difference(y, expected):
    return float(np.max(np.abs(y - expected))) if y.shape == expected.shape else float("inf")


def main(path):
    accelerator = nqruntime.Accelerator("auto")
    model = nqruntime.Model(path)
    model.launch(accelerator)
    shape = (1,) + tuple(model.get_model_input_shape()[0])
    x = (6.5 * np.arange(int(np.prod(shape))) - 150).astype(np.float32).reshape(shape)
    expected = np.clip(np.floor(x + 0.5), -128, 127)

    inputs = model.acquire_input_buffer([])
    outputs = model.acquire_output_buffer([])
    try:
        model.reposition_inputs([x], inputs)
        model.infer_buffer(inputs, outputs, [], 0)
        y = np.empty((1,) + tuple(model.get_model_output_shape()[0]), np.float32)
        model.reposition_outputs(outputs, [y])
    finally:
        model.release_buffer(inputs + outputs)
    print(f"buffers: largest difference from numpy {largest_difference(y, expected)}")

    data = model.acquire_input_npu_data(list(shape), 0, False)
    np.asarray(data)[...] = x
    data.launch(accelerator)
    resident = data.hardware_name()
    data.cpu()
    print(f"NPUData on {resident} and back: largest difference from numpy "
          f"{largest_difference(np.asarray(data), expected)}")
    model.dispose()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: manual_path.py MODEL", file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(sys.argv[1]))
    except nqruntime.NqRuntimeError as error:
        print(str(error).split("\n")[0], file=sys.stderr)
        sys.exit(1)
