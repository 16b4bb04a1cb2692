"""The toolkit's progress bar: silent unless enabled, counting the steps it is given, through
tqdm where it is importable and on standard error where not."""

import sys
import types

import pytest

from filmox_tools.progress_bar import Progress, progress_bar


class RecordingTqdm:
    """Stands in for tqdm.tqdm and keeps what the bar was told."""

    made: list["RecordingTqdm"] = []

    def __init__(self, total, desc):
        self.total, self.desc, self.steps, self.closed = total, desc, [], False
        RecordingTqdm.made.append(self)

    def update(self, steps):
        self.steps.append(steps)

    def close(self):
        self.closed = True


@pytest.fixture
def without_tqdm(monkeypatch):
    # A None entry in sys.modules makes the import fail, as where tqdm is not installed.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)


@pytest.fixture
def recording_tqdm(monkeypatch):
    RecordingTqdm.made = []
    module = types.ModuleType("tqdm.auto")
    module.tqdm = RecordingTqdm
    monkeypatch.setitem(sys.modules, "tqdm", types.ModuleType("tqdm"))
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)


@pytest.mark.parametrize("tqdm_present", [False, True], ids=["plain", "tqdm"])
def test_a_disabled_bar_shows_nothing(request, capsys, tqdm_present):
    request.getfixturevalue("recording_tqdm" if tqdm_present else "without_tqdm")
    bar = Progress(4, "work", False)
    bar.update()
    bar.update(3)
    bar.close()
    assert capsys.readouterr() == ("", "")
    assert not tqdm_present or RecordingTqdm.made == []


def test_the_plain_bar_counts_every_step_on_stderr(without_tqdm, capsys):
    bar = Progress(5, "work", True)
    bar.update(3)
    bar.update()
    bar.close()
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.split("\r")
    assert lines[1:] == [
        "work: [------------------------------] 0/5",
        "work: [##################------------] 3/5",
        "work: [########################------] 4/5\n",
    ]


def test_tqdm_is_given_the_total_and_every_step(recording_tqdm, capsys):
    bar = Progress(6, "work", True)
    bar.update(4)
    bar.update()
    bar.close()
    (made,) = RecordingTqdm.made
    assert (made.total, made.desc, made.steps, made.closed) == (6, "work", [4, 1], True)
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("enabled", [1, None, "yes"])
def test_progress_must_be_true_or_false(enabled):
    with pytest.raises(TypeError, match="progress must be True or False"):
        progress_bar(3, "work", enabled)
