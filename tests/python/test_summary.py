"""get_model_summary: the runtime's summary text, empty for a file it cannot
read, and a str argument only."""

import pathlib
import shutil

import pytest

import nqruntime

GOLDEN = pathlib.Path(__file__).resolve().parent.parent / "model" / "golden"


def test_summary_of_the_minimal_model_is_the_golden_text(models, tmp_path, monkeypatch):
    shutil.copy(models("minimal", 0x70000), tmp_path / "minimal.zft")
    # The summary prints the path as given.
    monkeypatch.chdir(tmp_path)
    assert nqruntime.get_model_summary("minimal.zft") == (GOLDEN / "summary_minimal_70000.txt").read_text()


def test_a_missing_file_gives_an_empty_text(tmp_path):
    assert nqruntime.get_model_summary(str(tmp_path / "missing.zft")) == ""


def test_none_is_refused():
    with pytest.raises(TypeError):
        nqruntime.get_model_summary(None)
