import pytest

import vantrel


@pytest.fixture(scope="module")
def parser(request):
    """A parser holding the test module's IDL."""
    p = vantrel.ThriftParser()
    p.parse(request.module.IDL)
    return p
