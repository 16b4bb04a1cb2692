"""Calls written for an earlier signature keep working for one release, with a warning.

An entry point whose parameters were reordered, or made keyword-only, is wrapped by
`old_call_form`: a call that can only have been written for the earlier signature (told apart by
the number or the types of its positional arguments) gets its arguments by their earlier names
and a DeprecationWarning that says how to write it now. The wrapped function keeps its new
signature for `inspect` and type checkers, which therefore flag the old form.
"""

from __future__ import annotations

import functools
import warnings
from typing import Any, Callable, Mapping, Sequence, TypeVar, cast

__all__ = ["more_positionals_than", "old_call_form"]

F = TypeVar("F", bound=Callable[..., Any])

# The release that drops the earlier call forms.
REMOVED_IN = "filmox_tools 1.1"


def more_positionals_than(count: int) -> Callable[[tuple[Any, ...], dict[str, Any]], bool]:
    """A test of `old_call_form`: more than `count` positional arguments (self included)."""
    return lambda args, kwargs: len(args) > count


def old_call_form(
    old_parameters: Sequence[str],
    is_old: Callable[[tuple[Any, ...], dict[str, Any]], bool],
    how: str,
    old_defaults: Mapping[str, object] | None = None,
) -> Callable[[F], F]:
    """Accept the earlier call form of the decorated function for one more release.

    old_parameters: the earlier positional parameters in their order (a method's start with
    "self"); is_old(args, kwargs): whether a call is of the earlier form; how: the message's
    advice, how to write the call now; old_defaults: earlier defaults that differ from the new
    ones, used where an earlier-form call leaves those parameters out.
    """

    def decorate(function: F) -> F:
        name = function.__qualname__

        @functools.wraps(function)
        def accepting(*args: Any, **kwargs: Any) -> Any:
            if not is_old(args, kwargs):
                return function(*args, **kwargs)
            if len(args) > len(old_parameters):
                raise TypeError(
                    f"{name}() takes at most {len(old_parameters)} positional arguments in its "
                    f"earlier form, got {len(args)}: {how}"
                )
            named = dict(zip(old_parameters, args))
            for key in named:
                if key in kwargs:
                    raise TypeError(f"{name}() got multiple values for argument {key!r}")
            warnings.warn(
                f"{name}(): this call is written in the parameter order of filmox_tools 0.x, "
                f"which is deprecated and removed in {REMOVED_IN}: {how}",
                DeprecationWarning,
                stacklevel=2,
            )
            return function(**{**(old_defaults or {}), **named, **kwargs})

        return cast(F, accepting)

    return decorate
