"""The examples in the docstrings run, and give what they show."""
import doctest
import importlib

import pytest


@pytest.mark.parametrize("module", ["blockfit._calls", "blockfit._compact", "blockfit.svm", "blockfit.dask"])
def test_docstring_examples(module):
    pytest.importorskip("sklearn")
    if module == "blockfit.dask":
        pytest.importorskip("distributed")
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
