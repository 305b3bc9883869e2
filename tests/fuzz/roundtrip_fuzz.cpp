// Decode, encode in any protocol, decode again: the two decodes agree
// (roundtrip_fuzz.py).
#include "python_host.hpp"

FUZZ_PYTHON_TARGET("roundtrip_fuzz")
