// Lazy instances over Binary and Compact bytes: the checking scan, then
// field reads in an order the input picks (instance_fuzz.py).
#include "python_host.hpp"

FUZZ_PYTHON_TARGET("instance_fuzz")
