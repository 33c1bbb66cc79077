"""The module frame: import, the version submodule, the registration order,
overload docstrings and NqRuntimeError."""

import glob
import os
import re
import subprocess
import sys

import pytest

import nqruntime

# Every name of the module, in registration order; later work fills the gaps.
MODULE_ORDER = [
    "version", "Cluster", "Core", "CoreAllocationPolicy", "Scale", "CoreId", "Buffer", "CoreMode", "BufferInfo",
    "ModelConfig", "LogLevel", "set_log_level", "CacheType", "CacheInfo", "DataType", "BatchParam",
    "start_tracing_events", "stop_tracing_events", "get_model_summary", "get_available_devices",
    "get_available_device_numbers", "Accelerator", "NDArrayFloat", "NDArrayInt8", "NDArrayUint8",
    "PinnedMemoryFloat", "PinnedMemoryUint8", "NPUData", "FutureFloat", "FutureInt8", "Model",
    "ModelVariantHandle", "NqRuntimeError",
]
NOT_YET = set()

MODEL_ORDER = [
    "__init__", "launch", "dispose", "is_target", "get_core_mode", "target_cores",
    "infer", "infer_chw", "infer_to_float", "infer_chw_to_float",
    "infer_buffer", "infer_speedrun",
    "infer_async", "infer_async_chw", "infer_async_to_float", "infer_async_chw_to_float",
    "reposition_inputs", "reposition_outputs",
    "get_num_model_variants", "get_model_variant_handle", "get_model_input_shape", "get_model_output_shape",
    "get_input_scale", "get_output_scale", "get_input_buffer_info", "get_output_buffer_info",
    "get_model_input_data_type", "get_model_output_data_type", "acquire_input_buffer", "acquire_output_buffer",
    "acquire_input_npu_data", "acquire_output_npu_data", "infer_npu_data", "infer_npu_data_chw",
    "release_buffer", "get_identifier", "get_model_path", "get_device_names", "get_cache_infos",
    "dump_cache_memory", "load_cache_memory", "dump_cache_memory_by_name", "dump_cache_memory_by_layer_hash",
    "load_cache_memory_by_name", "load_cache_memory_by_layer_hash", "reset_fixed_tail_cache_memory",
    "filter_cache_tail", "move_cache_tail", "infer_pinned_memory",
]
MODEL_NOT_YET = set()


HANDLE_ORDER = [
    "get_variant_idx", "get_model_input_shape", "get_model_output_shape", "get_input_buffer_info",
    "get_output_buffer_info", "get_input_scale", "get_output_scale", "get_model_input_data_type",
    "get_model_output_data_type", "acquire_input_buffer", "acquire_output_buffer", "acquire_input_npu_data",
    "acquire_output_npu_data", "release_buffer", "reposition_inputs", "reposition_outputs",
]


def public_names(namespace):
    return [name for name in namespace if not name.startswith("__") or name == "__init__"]


def test_module_names_follow_the_registration_order():
    present = [name for name in MODULE_ORDER if name not in NOT_YET]
    assert public_names(vars(nqruntime)) == present


def test_model_members_follow_their_order():
    present = [name for name in MODEL_ORDER if name not in MODEL_NOT_YET]
    assert [name for name in public_names(vars(nqruntime.Model)) if name != "__init__"] == present[1:]
    assert "__init__" in vars(nqruntime.Model)


def test_variant_handle_members_follow_their_order():
    assert [name for name in public_names(vars(nqruntime.ModelVariantHandle)) if name != "__init__"] == HANDLE_ORDER
    assert overloads(nqruntime.ModelVariantHandle.reposition_inputs) == [
        ["input:float32", "input_buf", "seqlens="], ["input:uint8", "input_buf", "seqlens="]]


def overloads(function):
    """Per overload of a pybind11 docstring, its parameters after self as
    "name" or "name:dtype" for arrays, a default marked by "="."""
    result = []
    for line in function.__doc__.splitlines():
        match = re.match(r"^(?:\d+\. )?\w+\((.*)\) -> ", line)
        if match is None:
            continue
        params = []
        for part in re.split(r", (?=\w+: )", match.group(1))[1:]:
            name = part.split(":")[0]
            dtype = re.search(r"numpy\.(float32|int8|uint8)", part)
            params.append(name + (":" + dtype.group(1) if dtype else "") + ("=" if " = " in part else ""))
        result.append(params)
    return result


@pytest.mark.parametrize("method, expected", [
    ("infer", [
        ["in:float32", "out:float32", "cache_size="],
        ["arr:float32", "cache_size="],
        ["in:float32", "out:float32", "param"],
        ["arr:float32", "param"],
        ["in:int8", "out:int8", "cache_size="],
        ["arr:int8", "cache_size="],
        ["in:uint8", "out:float32", "cache_size="],
        ["arr:uint8", "cache_size="],
    ]),
    ("infer_chw", [
        ["in:float32", "out:float32", "cache_size="],
        ["arr:float32", "cache_size="],
        ["in:int8", "out:int8", "cache_size="],
        ["arr:int8", "cache_size="],
        ["in:uint8", "out:float32", "cache_size="],
        ["arr:uint8", "cache_size="],
    ]),
    ("infer_to_float", [["arr:int8", "cache_size="]]),
    ("infer_chw_to_float", [["arr:int8", "cache_size="]]),
    ("infer_buffer", [["arg0", "arg1", "arg2", "arg3"]] * 2),
    ("reposition_inputs", [["input:float32", "input_buf", "seqlens="], ["input:uint8", "input_buf", "seqlens="]]),
    ("reposition_outputs", [["output_buf", "output:float32", "seqlens="]]),
    ("acquire_input_npu_data", [["shape", "idx", "upload"], ["shape", "idx", "upload", "dtype"]]),
    ("acquire_output_npu_data", [["shape", "idx", "upload"], ["shape", "idx", "upload", "dtype"]]),
    ("dump_cache_memory", [["arg0"], ["arg0", "arg1"]]),
    ("load_cache_memory", [["arg0", "arg1"], ["arg0", "arg1"]]),
    ("infer_pinned_memory", [["inputs", "outputs", "cache_size="]] * 2),
    ("infer_async", [["arg0:float32"], ["arg0:int8"], ["arg0:uint8"]]),
    ("infer_async_chw", [["arg0:float32"], ["arg0:int8"], ["arg0:uint8"]]),
    ("infer_async_to_float", [["arg0:int8"]]),
    ("infer_async_chw_to_float", [["arg0:int8"]]),
])
def test_inference_overloads_in_order_with_their_keywords(method, expected):
    assert overloads(getattr(nqruntime.Model, method)) == expected


def test_version_submodule():
    import nqruntime.version as version
    assert version is nqruntime.version
    assert version.__version__ == "v1.5.0"
    assert re.fullmatch(r"[0-9a-f]{8}", version.__git_version__)
    assert version.__vendor__ == "" and version.__product__ == ""
    assert not hasattr(nqruntime, "__version__")
    assert nqruntime.__doc__ is None
    assert nqruntime.__name__ == "nqruntime"


def test_interpreter_is_the_one_the_module_was_built_for():
    assert "{}.{}".format(*sys.version_info[:2]) == os.environ["NQ_PYTHON_VERSION"]


def test_only_the_module_entry_point_is_exported():
    [module] = glob.glob(os.path.join(os.environ["NQ_MODULE_DIR"], "nqruntime*.so"))
    symbols = subprocess.run(["nm", "-D", "--defined-only", module], check=True, capture_output=True,
                             text=True).stdout
    assert [line.split()[-1] for line in symbols.splitlines() if " T " in line] == ["PyInit_nqruntime"]


def test_nqruntime_error_facts_and_message():
    error_type = nqruntime.NqRuntimeError
    assert issubclass(error_type, RuntimeError)
    assert error_type.__module__ == "nqruntime"
    assert error_type.__qualname__ == "NqRuntimeError"
    assert error_type.__doc__ is None
    with pytest.raises(RuntimeError) as caught:
        nqruntime.Model("missing.zft")
    assert type(caught.value) is error_type
    assert len(caught.value.args) == 1
    first, second = str(caught.value).split("\n")
    assert first == "Model_FailedToLoadZFT occurred."
    assert re.fullmatch(r"Please visit https://[a-z.]+\.invalid/v1\.5/doxygen/html_en/group__CPPAPI\.html "
                        r"for more details\.", second)


def test_unnamed_arguments_refuse_keywords_and_floats():
    with pytest.raises(TypeError):
        nqruntime.ModelConfig(num_cores=2)
    with pytest.raises(TypeError):
        nqruntime.ModelConfig(2.0)
