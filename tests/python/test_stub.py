"""The type stub nqruntime.pyi against the module: mypy's stubtest, and the
names, properties, overload counts and parameter names of every function
and class."""

import ast
import os
import re
import subprocess
import sys

import pytest

import nqruntime

STUB = os.environ["NQ_STUB"]
ALLOWLIST = os.path.join(os.path.dirname(__file__), "stubtest_allowlist.txt")


def test_stubtest(tmp_path):
    env = dict(os.environ, MYPYPATH=os.environ["NQ_MODULE_DIR"], MYPY_CACHE_DIR=str(tmp_path / "cache"))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "nqruntime", "--allowlist", ALLOWLIST],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def is_overload(node):
    return any(isinstance(d, ast.Name) and d.id == "overload" for d in node.decorator_list)


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def stub_members(body):
    """name -> ("property" | [parameter names per overload]) for defs, "class" for classes."""
    members = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            if is_property(node):
                members[node.name] = "property"
                continue
            names = [a.arg for a in node.args.posonlyargs + node.args.args if a.arg != "self"]
            members.setdefault(node.name, []).append(names)
        elif isinstance(node, ast.ClassDef):
            members[node.name] = "class"
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = "attribute"
    return members


def runtime_overloads(function):
    """Parameter names per overload, from pybind11's generated docstring."""
    lines = [line for line in (function.__doc__ or "").splitlines()
             if re.match(r"^(\d+\. )?\w+\(", line)]
    result = []
    for line in lines:
        params = re.match(r"^(?:\d+\. )?\w+\((.*)\) -> ", line).group(1)
        names = [p.split(":")[0] for p in re.split(r", (?=\w+: )", params) if p]
        result.append([n for n in names if n != "self"])
    return result


def runtime_members(namespace, owner):
    members = {}
    for name, value in namespace.items():
        if name.startswith("__") and name not in ("__init__", "__getitem__", "__len__", "__eq__", "__lt__"):
            continue
        if isinstance(value, type):
            members[name] = "class"
        elif isinstance(value, property):
            members[name] = "property"
        elif callable(value) and hasattr(value, "__doc__") and value.__doc__:
            members[name] = runtime_overloads(value)
        elif owner is not None and isinstance(value, owner):
            members[name] = "attribute"
        else:
            members[name] = "attribute"
    return members


def stub_positional(names):
    # pybind11 calls unnamed parameters arg0, arg1...; the stub spells them the same way.
    return names


def test_module_names_and_functions():
    tree = stub_tree()
    stub = stub_members(tree.body)
    runtime = {name: kind for name, kind in runtime_members(vars(nqruntime), None).items() if name != "version"}
    stub.pop("version", None)
    assert set(stub) == set(runtime)
    for name, kind in runtime.items():
        if isinstance(kind, list):
            assert stub[name] == kind, name


CLASSES = [name for name, value in vars(nqruntime).items() if isinstance(value, type)
           and not issubclass(value, BaseException)]


@pytest.mark.parametrize("name", CLASSES)
def test_class_members(name):
    [node] = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name]
    stub = stub_members(node.body)
    cls = getattr(nqruntime, name)
    runtime = runtime_members(vars(cls), cls)
    # Enumeration members and pybind11's helpers of enumerations are class attributes.
    for member in getattr(cls, "__members__", {}):
        runtime[member] = "attribute"
    for helper in ("name", "value"):
        if helper in runtime and helper in getattr(cls, "__dict__", {}):
            runtime[helper] = "property"
    expected = {k: v for k, v in runtime.items() if not (v == "attribute" and k not in stub)}
    assert set(stub) == set(expected), name
    for member, kind in expected.items():
        assert stub[member] == kind, f"{name}.{member}"
