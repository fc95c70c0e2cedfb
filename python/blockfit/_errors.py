"""Refusals as Python exceptions, in Python's words.

The compiled gateways are shared with MATLAB and Octave and speak their
language: arguments by number, entries and columns counted from 1. Each
refusal keeps the gateway's identifier. A refusal whose fault comes as
data (a column list's or a feature matrix's) is worded here from the
data, in Python's terms: arguments by name, positions counted from 0. The
others' messages are still put in those terms by the rules below, once,
for every call."""
from __future__ import annotations

import math
import re
from typing import Callable, Dict, List, NoReturn, Optional, Sequence, Tuple


class BlockfitValueError(ValueError):
    """A call refused for a value; ``identifier`` names the check
    (``blockfit:<call>:<what>``, the identifier MATLAB and Octave give)."""

    def __init__(self, message: str, identifier: str):
        super().__init__(message)
        self.identifier = identifier

    def __reduce__(self):  # pickled whole: a refusal made on a Dask worker reaches the client
        return (type(self), (str(self), self.identifier))


class BlockfitTypeError(TypeError):
    """A call refused for a type (a class or dtype); ``identifier`` names
    the check."""

    def __init__(self, message: str, identifier: str):
        super().__init__(message)
        self.identifier = identifier

    def __reduce__(self):  # pickled whole: a refusal made on a Dask worker reaches the client
        return (type(self), (str(self), self.identifier))


class ConvergenceWarning(UserWarning):
    """A training stopped at its passes or seconds limit with the duality
    gap above ``tol``: the model is not certified."""


# identifiers whose last part says the argument is of the wrong kind ...
_TYPE_CHECKS = {"class", "notDouble", "notSingle", "notNumeric", "complex", "sparse", "badCompact",
                "badFeatures", "badOrder", "badDtype", "badCallback", "badLoader"}
# ... except where the same word names a value's fault
_VALUE_CHECKS = {"blockfit:pack:notSingle"}

# Each gateway's arguments as it numbers them in its messages, by their
# Python names.
_ARGUMENTS: Dict[str, Dict[int, str]] = {
    "score": {1: "w", 2: "X", 3: "s"},
    "featsum": {0: "X", 1: "a", 2: "s", 3: "L"},
    "dualfit": {0: "X", 1: "ids", 2: "b", 3: "q", 4: "alpha", 5: "w", 6: "P", 7: "flags", 8: "acc", 9: "beta",
                10: "v"},
    "train": {1: "X"},
    "unpack": {1: "X"},
}

# The checks' faults as the gateways and the direct calls give them
# (blockfit_host_fault, Refusal): kind, entry, column, value, bound, size,
# whether X is compact, argument.
(_NOT_A_COLUMN, _BAD_STARTS, _COLUMN_PAST_END, _INDEX_OUT_OF_RANGE, _TOO_FEW_COEFFICIENTS, _STOPPED,
 _NO_ROOM, _BAD_SCALAR, _EMPTY_INPUT, _NOT_SINGLE, _TOO_MANY_ROWS, _TOO_LARGE) = range(1, 13)
# The list each call checks entries of.
_LISTS = {"score": "s", "featsum": "s", "dualfit": "v"}
# quadenv's counts as the transform numbers them (starts counted from 1).
_GRID = ("x0", "y0", "nx", "ny", "step")
# What bounds the indices of each call's columns.
_INDEX_BOUNDS = {"score": " (the length of w)", "featsum": " (the output length, L)",
                 "dualfit": " (the length of w)", "train": " (the value of dim)"}


def _fault_words(call: str, fault: Sequence[float], first_column: int) -> str:
    """A check's fault in Python's words: entries, rows and columns
    counted from 0; column numbers in a piece of a matrix counted from the
    piece's first column, first_column."""
    kind, entry, column, value, bound, size, compact = (fault[0], int(fault[1]), int(fault[2]) + first_column,
                                                        fault[3], fault[4], int(fault[5]), fault[6])
    if kind == _NOT_A_COLUMN:
        named = value - 1
        shown = str(int(named)) if math.isfinite(named) and named.is_integer() else format(named, ".10g")
        return f"{_LISTS.get(call, 'the list')}[{entry}] is {shown}, which is not a column of X (0 to {int(bound) - 1})."
    if kind == _NOT_SINGLE:
        return (f"D[{entry}, {column}] = {format(value, '.17g')} is not held exactly by a single; round it first, "
                "or call blockfit.pack(D, round=True).")
    if kind == _TOO_MANY_ROWS:
        return f"D has {int(value)} rows; a single holds indices exactly only up to 2^24 = 16777216."
    if kind == _TOO_LARGE:
        return ("The compact form holds at most 4294967294 elements, and these columns take more; pack them in "
                "parts, or padded.")
    if kind == _BAD_SCALAR:
        start = entry < 2  # counted from 1 by the transform, from 0 here
        shown = format(value - 1 if start else value, ".10g")
        return (f"{_GRID[entry]} is {shown}; it must be a finite number from {int(bound) - start} to "
                f"{int(size) - start}.")
    if kind == _EMPTY_INPUT:
        return f"M is {int(value)} x {int(bound)}; it needs at least one row and one column."
    if kind == _TOO_FEW_COEFFICIENTS:
        return f"a has {int(bound)} coefficients, but s selects column {column}."
    if kind == _STOPPED:
        return "The call was stopped (Ctrl-C) before it finished; it returns nothing."
    if kind == _NO_ROOM:
        return f"{call} could not have the memory to split the sum among threads."
    lead = "" if call == "unpack" else "X: "
    if kind == _BAD_STARTS:
        return (f"{lead}starts[{column}] = {int(value) - 1} and starts[{column + 1}] = {int(bound) - 1} do not mark a "
                f"column of its {size} elements of data (ascending, from 0 to {size}).")
    if kind == _COLUMN_PAST_END:
        return f"{lead}column {column} has blocks that run past its {size} {'elements' if compact else 'rows'}."
    if bound < 0:
        return f"{lead}column {column} names index {format(value, '.9g')}, below 1."
    return (f"{lead}column {column} names index {format(value, '.9g')}, outside 1 to {int(bound)}"
            f"{_INDEX_BOUNDS.get(call, '')}.")


def _less(match: "re.Match[str]", group: int) -> str:
    """The number of a match group, one less (1-based to 0-based)."""
    return str(int(float(match.group(group))) - 1)


def _rules(call: str) -> List[Tuple[str, Callable[["re.Match[str]"], str]]]:
    names = _ARGUMENTS.get(call, {})
    rules: List[Tuple[str, Callable[["re.Match[str]"], str]]] = [
        (r"(?:Argument \d+: )?entry (\d+) is (\d+), outside 1 to (\d+) \(the length of argument \d+\)",
         lambda m: f"P[{_less(m, 1)}] is {_less(m, 2)}, outside 0 to {_less(m, 3)} (the length of w)"),
        (r"\(the length of argument \d+\)|\(the output length, argument \d+\)",
         lambda m: "(the length of w)" if call != "featsum" else "(the output length, L)"),
        (r"visits example (\d+)", lambda m: f"visits example {_less(m, 1)}"),
    ]
    rules += [
        (r"Arguements? (\d+)|Argument (\d+)|argument (\d+)",
         lambda m: names.get(int(next(g for g in m.groups() if g is not None)), m.group(0))),
    ]
    return rules


def python_words(call: str, message: str) -> str:
    """A gateway's message in Python's terms."""
    for pattern, replace in _rules(call):
        message = re.sub(pattern, replace, message)
    return message


def refuse(identifier: str, message: str, call: str = "", fault: Optional[Sequence[float]] = None,
           first_column: int = 0) -> NoReturn:
    """Raises the refusal: BlockfitTypeError for a wrong kind of argument,
    else BlockfitValueError, its message in Python's words (from the
    fault's data when the gateway gave them)."""
    wrong_kind = identifier.rsplit(":", 1)[-1] in _TYPE_CHECKS and identifier not in _VALUE_CHECKS
    kind = BlockfitTypeError if wrong_kind else BlockfitValueError
    if fault:
        message = _fault_words(call, fault, first_column)
    elif call:
        message = python_words(call, message)
    raise kind(message, identifier)
