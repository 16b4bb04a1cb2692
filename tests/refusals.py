"""The one runner of the toolkit tests' refusal tables.

A table maps a case's id to (call, error, message): `call()` must raise `error`, and its message
must be `message` exactly (a str, as the docs quote it) or hold each of the key words of a tuple
(the argument at fault, the value, what to pass), in order. A test file states its table and
hands it to `refusal_table`; the check is written here once:

    @refusal_table(REFUSALS)
    def test_refusals_say_what_was_wrong(call, error, message):
        assert_refused(call, error, message)
"""

import pytest


def refusal_table(table):
    """The parametrize mark of a table {id: (call, error, message)}."""
    return pytest.mark.parametrize(("call", "error", "message"), table.values(), ids=table.keys())


def assert_refused(call, error, message):
    """`call()` raises exactly `error` (not a subclass: a TypeError is no ValueError) with the
    message `message`, or one that holds the words of the tuple `message` in their order."""
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error, f"{type(raised.value).__name__}: {raised.value}"
    text = str(raised.value)
    if isinstance(message, str):
        assert text == message
        return
    position = 0
    for words in message:
        found = text.find(words, position)
        assert found >= 0, f"{words!r} is not in the message (after {position}): {text!r}"
        position = found + len(words)
