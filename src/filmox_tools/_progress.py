"""Progress of long work, tqdm-style: through tqdm when it is installed, else one line on
standard error rewritten in place. Off unless the caller asks for it."""

from __future__ import annotations

import importlib
import sys
from typing import Any

__all__ = ["Progress"]


class Progress:
    """Counts `total` steps of `description`; shows nothing unless `enabled`."""

    def __init__(self, total: int, description: str, enabled: bool) -> None:
        self._total = max(total, 1)
        self._done = 0
        self._description = description
        self._bar: Any = None
        self._enabled = enabled
        if enabled:
            try:
                tqdm = importlib.import_module("tqdm")
            except ImportError:
                self._show()
            else:
                self._bar = tqdm.tqdm(total=total, desc=description)

    def update(self, steps: int = 1) -> None:
        if not self._enabled:
            return
        self._done += steps
        if self._bar is not None:
            self._bar.update(steps)
        else:
            self._show()

    def close(self) -> None:
        if not self._enabled:
            return
        if self._bar is not None:
            self._bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def _show(self) -> None:
        share = 100 * self._done // self._total
        sys.stderr.write(f"\r{self._description}: {self._done}/{self._total} ({share} %)")
        sys.stderr.flush()
