"""Refusals as Python exceptions, in Python's words.

A check in the compiled library reports its fault as data (what is wrong,
where, the value and the bound it breaks); the identifier is the one
MATLAB and Octave give, and the words are Python's, written here:
arguments by name, positions counted from 0. No message is read back."""
from __future__ import annotations

import math
from typing import NoReturn, Optional, Sequence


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

# The checks' faults as the compiled calls give them (Refusal): kind,
# entry, column, value, bound, size, whether X is compact, argument.
(_NOT_A_COLUMN, _BAD_STARTS, _COLUMN_PAST_END, _INDEX_OUT_OF_RANGE, _TOO_FEW_COEFFICIENTS, _STOPPED,
 _NO_ROOM, _BAD_SCALAR, _EMPTY_INPUT, _NOT_SINGLE, _TOO_MANY_ROWS, _TOO_LARGE, _EMPTY_ACCUMULATOR, _EMPTY_BOUND,
 _TOO_MANY_VISITS, _TOO_SHORT, _BAD_INDEX, _NAN_BOUND, _BAD_LENGTH,
 _TOO_MANY_EXAMPLES, _BAD_TARGETS, _BAD_IDS, _BAD_BETA, _BAD_DIM, _BAD_PASSES, _BAD_TOL, _BAD_SECONDS,
 _BAD_SHRINKING, _BAD_SEED, _BAD_VERBOSE, _BAD_P, _BAD_START, _BAD_PARTITIONS, _NOT_FINITE,
 _GROUP_SPLIT, _TOO_MUCH_MEMORY, _BAD_LOSS, _BAD_WEIGHTS) = range(1, 39)
# A training fault's variants (its size) and the warm start's.
_SHAPE, _ENTRY, _BELOW, _SUM, _GROUP, _PARTITIONED = range(6)
(_START_NOT_NUMBERS, _START_NO_ALPHA, _START_ALPHA_LENGTH, _START_ALPHA_NOT_FINITE, _START_W_NOT_FINITE,
 _START_W_LENGTH, _START_NEGATIVE, _START_GROUP_SUM) = range(8)
# The training options' faults that say one thing each.
_TRAINING_WORDS = {
    _BAD_BETA: "beta must be a real, finite, non-negative scalar.",
    _BAD_PASSES: "passes must be a whole number from 1.",
    _BAD_TOL: "tol must be a positive number.",
    _BAD_SECONDS: "seconds must be a positive number (None: no limit).",
    _BAD_SHRINKING: "shrinking must be true or false.",
    _BAD_SEED: "seed must be a whole number from 0 to 2^32 - 1.",
    _BAD_VERBOSE: "verbose must be true or false.",
}
# dualfit's arguments in call order.
_PASS_ARGUMENTS = ("X", "ids", "b", "q", "alpha", "w", "P", "flags", "acc", "beta", "v")
# The list each call checks entries of.
_LISTS = {"score": "s", "featsum": "s", "dualfit": "v"}
# quadenv's counts as the transform numbers them (starts counted from 1).
_GRID = ("x0", "y0", "nx", "ny", "step")
# What bounds the indices of each call's columns.
_INDEX_BOUNDS = {"score": " (the length of w)", "featsum": " (the output length, L)",
                 "dualfit": " (the length of w)", "train": " (the value of dim)"}


def _training_words(kind: int, entry: int, column: int, value: float, bound: float, size: int) -> str:
    """A training call's fault in Python's words."""
    if kind in _TRAINING_WORDS:
        return _TRAINING_WORDS[kind]
    if kind == _TOO_MANY_EXAMPLES:
        return f"X has {int(value)} columns; one call takes at most {int(bound)}."
    if kind == _BAD_TARGETS:
        if size == _SHAPE:
            return f"b must be a real vector of {int(bound)} targets, one per column of X."
        return f"b must hold finite targets that a single holds exactly; b[{entry}] is {value:.17g}."
    if kind == _BAD_IDS:
        if size == _SHAPE:
            return f"ids must be an int32 matrix with one column per column of X ({int(bound)})."
        return f"ids must hold whole numbers of int32's range; element {entry} is {value:.17g}."
    if kind == _BAD_DIM:
        if size == _SHAPE:
            return "dim must be a whole number from 0 to 2147483647."
        return f"dim must be a whole number no smaller than {int(bound)}, the largest index in X."
    if kind == _BAD_P:
        if size == _SHAPE:
            return "P must hold whole indices of w, from 0."
        if size == _ENTRY:
            return f"P must hold whole indices of w, from 0; P[{entry}] is {value - 1:.10g}."
        return f"P must hold whole indices of w, from 0 to {int(bound) - 1}; P[{entry}] is {value - 1:.10g}."
    if kind == _BAD_START:
        if size == _START_NOT_NUMBERS:
            return "A warm start's alpha must be real numbers."
        if size == _START_ALPHA_LENGTH:
            return f"A warm start needs alpha of {int(bound)} elements; it has {int(value)}."
        if size in (_START_ALPHA_NOT_FINITE, _START_W_NOT_FINITE):
            return f"A warm start must be finite; alpha[{entry}] is {value:g}."
        if size == _START_NEGATIVE:
            return f"A warm start's duals must be finite and 0 or more; alpha[{entry}] is {value:g}."
        return (f"A warm start's duals of a group sum to at most its bound ({bound:.10g}); those of the group of "
                f"alpha[{entry}] sum to {value:.17g}.")
    if kind == _BAD_PARTITIONS:
        if size == _ENTRY:
            return f"partitions' sizes must be whole numbers from 1; partitions[{entry}] is {value:.10g}."
        if size == _SUM:
            return f"partitions' sizes must sum to {int(bound)}, the examples; they sum to {int(value)}."
        return (f"partitions must be a count of equal ranges from 1 to {int(bound)}, or the sizes of 2 to 65536 "
                f"ranges of the examples, in order.")
    if kind == _TOO_MUCH_MEMORY:
        return (f"The call needs {value:.0f} bytes of memory ({value / 1e9:.3g} GB), more than this machine has "
                f"({bound / 1e9:.3g} GB).")
    if kind == _NOT_FINITE:
        return f"X must hold finite values; column {column} holds {value:g} at index {entry - 1}."
    if kind == _BAD_LOSS:
        if size == _GROUP:
            return f"This loss takes groups of one example; example {column} shares its group."
        if size == _PARTITIONED:
            return f"Logistic regression trains in one partition, not {int(value)}."
        return "loss must be 'hinge', 'squared_hinge' or 'logistic'."
    if kind == _BAD_WEIGHTS:
        if size == _SHAPE:
            return f"weights must be {int(bound)} real numbers, one per column of X."
        if size == _ENTRY:
            return f"weights must be finite and 0 or more, and beta times each finite; weights[{entry}] is {value:g}."
        return f"The examples of a group must have one weight; example {column} has {value:g}, its group {bound:g}."
    return (f"partitions must keep each group whole; the group of example {column} also has examples in an "
            f"earlier partition.")


def _fault_words(call: str, fault: Sequence[float], first_column: int) -> str:
    """A check's fault in Python's words: entries, rows and columns
    counted from 0; column numbers in a piece of a matrix counted from the
    piece's first column, first_column."""
    kind, entry, column, value, bound, size, compact = (fault[0], int(fault[1]), int(fault[2]) + first_column,
                                                        fault[3], fault[4], int(fault[5]), fault[6])
    if kind == _NOT_FINITE and call == "pack":
        return (f"D[{entry - 1}, {column}] is {value:g}; the columns hold finite values only, within a single's "
                "range (magnitude below 3.4028235e+38).")
    if kind >= _TOO_MANY_EXAMPLES:
        return _training_words(int(kind), entry, column, value, bound, size)
    if kind == _NOT_A_COLUMN:
        named = value - 1
        shown = str(int(named)) if math.isfinite(named) and named.is_integer() else format(named, ".10g")
        return f"{_LISTS.get(call, 'the list')}[{entry}] is {shown}, which is not a column of X (0 to {int(bound) - 1})."
    if kind == _BAD_LENGTH:
        if call == "unpack":
            return "D must be a whole number from 0 to 2147483647."
        return f"L, the output length, is {format(value, '.10g')}; it must be a number from 0 to 2147483647."
    if kind == _EMPTY_ACCUMULATOR:
        return "acc, the accumulator, is empty."
    if kind == _EMPTY_BOUND:
        return "beta, the group bound, is empty."
    if kind == _TOO_MANY_VISITS:
        return f"v has {int(value)} entries; one call takes at most {int(bound)}."
    if kind == _TOO_SHORT:
        return (f"{_PASS_ARGUMENTS[entry]} has {int(value)} {'columns' if size else 'elements'}, but v visits "
                f"example {int(bound) - 1}.")
    if kind == _BAD_INDEX:
        return f"P[{entry}] is {int(value) - 1}, outside 0 to {int(bound) - 1} (the length of w)."
    if kind == _NAN_BOUND:
        return "beta, the group bound, is NaN."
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


def refuse(identifier: str, message: str, call: str = "", fault: Optional[Sequence[float]] = None,
           first_column: int = 0) -> NoReturn:
    """Raises the refusal: BlockfitTypeError for a wrong kind of argument,
    else BlockfitValueError, its message in Python's words (from the
    fault's data when the gateway gave them)."""
    wrong_kind = identifier.rsplit(":", 1)[-1] in _TYPE_CHECKS and identifier not in _VALUE_CHECKS
    kind = BlockfitTypeError if wrong_kind else BlockfitValueError
    raise kind(_fault_words(call, fault, first_column) if fault else message, identifier)
