"""Checks of the numbers a caller hands over, made before anything is
allocated or sent: ctypes would silently cut a number to the width of its C
argument, and would take True and False for 1 and 0."""

from __future__ import annotations

WORD_MASK = 0xFFFFFFFF
INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1


def _is_integer(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def word(value: int, what: str) -> int:
    """``value`` when it is an unsigned 32-bit number, else ValueError."""
    if not _is_integer(value) or not 0 <= value <= WORD_MASK:
        raise ValueError("%s must be a 32-bit value, not %r" % (what, value))
    return value


def signed_word(value: int, what: str) -> int:
    """``value`` when it is a signed 32-bit number, else ValueError."""
    if not _is_integer(value) or not INT32_MIN <= value <= INT32_MAX:
        raise ValueError("%s must be %d to %d, not %r" % (what, INT32_MIN, INT32_MAX, value))
    return value


def milliseconds(value: int, what: str) -> int:
    """``value`` when it is a time-out the libraries take, else ValueError."""
    if not _is_integer(value) or not 0 <= value <= WORD_MASK:
        raise ValueError("%s must be 0 to %d ms, not %r" % (what, WORD_MASK, value))
    return value


def in_range(value: int, low: int, high: int, what: str) -> int:
    """``value`` when it is a whole number from ``low`` to ``high``, else ValueError."""
    if not _is_integer(value) or not low <= value <= high:
        raise ValueError("%s must be %d to %d, not %r" % (what, low, high, value))
    return value
