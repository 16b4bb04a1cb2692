"""Progress of long work, tqdm-style: a tqdm bar where tqdm is installed, a plain one rewritten
in place on standard error where not, and nothing at all unless asked for (the toolkit prints
nothing by default)."""

from __future__ import annotations

import importlib
import sys
from typing import Any

__all__ = ["Progress", "progress_bar"]


class Progress:
    """A bar of `total` steps labelled `description`; `update(steps)` counts `steps` more (one
    by default), `close()` ends the line. Disabled, both do nothing."""

    def __init__(self, total: int, description: str, enabled: bool) -> None:
        self._total = total
        self._description = description
        self._done = 0
        self._bar: Any = None
        self._enabled = enabled
        if not enabled:
            return
        try:
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            self._draw()
        else:
            self._bar = tqdm(total=total, desc=description)

    def update(self, steps: int = 1) -> None:
        if not self._enabled:
            return
        self._done += steps
        if self._bar is not None:
            self._bar.update(steps)
        else:
            self._draw()

    def close(self) -> None:
        if not self._enabled:
            return
        if self._bar is not None:
            self._bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def _draw(self) -> None:
        width = 30
        filled = width * min(self._done, self._total) // max(self._total, 1)
        bar = "#" * filled + "-" * (width - filled)
        sys.stderr.write(f"\r{self._description}: [{bar}] {self._done}/{self._total}")
        sys.stderr.flush()


def progress_bar(total: int, description: str, enabled: bool) -> Progress:
    """A `Progress` of `total` steps (enabled: whether to show it)."""
    if not isinstance(enabled, bool):
        raise TypeError(f"progress must be True or False, got {type(enabled).__name__}")
    return Progress(total, description, enabled)
