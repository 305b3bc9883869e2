// JSON documents of a struct: the named-field form and the protocol form
// (json_fuzz.py).
#include "python_host.hpp"

FUZZ_PYTHON_TARGET("json_fuzz")
