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


COMPARED_DUNDERS = {"__init__", "__getitem__", "__len__", "__eq__", "__lt__"}


def compared(name):
    return not name.startswith("_") or name in COMPARED_DUNDERS


def decorated(node, name):
    return any(isinstance(d, ast.Name) and d.id == name for d in node.decorator_list)


def stub_members(body):
    """name -> "class", "attribute", "property" or the parameter names of each overload."""
    members = {}
    for node in body:
        if isinstance(node, ast.ClassDef):
            members[node.name] = "class"
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = "attribute"
        elif isinstance(node, ast.FunctionDef):
            if decorated(node, "property"):
                members[node.name] = "property"
            else:
                # "in" is a keyword of Python; the stub spells it "in_".
                names = [a.arg.rstrip("_") for a in node.args.posonlyargs + node.args.args if a.arg != "self"]
                members.setdefault(node.name, []).append(names)
    return {name: kind for name, kind in members.items() if compared(name)}


def runtime_overloads(function):
    """Parameter names per overload, from pybind11's generated docstring."""
    result = []
    for line in (function.__doc__ or "").splitlines():
        match = re.match(r"^(?:\d+\. )?\w+\((.*)\) -> ", line)
        if match:
            names = [p.split(":")[0] for p in re.split(r", (?=\w+: )", match.group(1)) if p]
            result.append([n for n in names if n != "self"])
    return result


def runtime_members(namespace):
    members = {}
    for name, value in namespace.items():
        if not compared(name):
            continue
        if isinstance(value, type):
            members[name] = "class"
        elif isinstance(value, property):
            # A field that can be assigned reads as a plain attribute in the stub.
            members[name] = "property" if value.fset is None else "attribute"
        elif callable(value):
            # Without overloads it is pybind11's refusing __init__ of a class without a constructor.
            if runtime_overloads(value):
                members[name] = runtime_overloads(value)
        else:
            members[name] = "attribute"
    return members


def test_module_names_and_functions():
    assert stub_members(stub_tree().body) == runtime_members(vars(nqruntime))


CLASSES = [name for name, value in vars(nqruntime).items() if isinstance(value, type)]


@pytest.mark.parametrize("name", CLASSES)
def test_class_members(name):
    [node] = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name]
    assert stub_members(node.body) == runtime_members(vars(getattr(nqruntime, name)))
