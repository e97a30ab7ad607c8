"""What each native fuzzer does with one input.

The harness (fuzz/harness.cpp) imports this module once and calls one of
`unpack`, `compile`, `pack` (Velto.tl), `decode`, `encode`, `resolve`,
`typed`, `services` or `packed` (Velto.Codec) with every input as `bytes`. A target returns
normally when Velto behaved: it produced a value that passes the checks, or
it raised one of the exceptions its callers are told to expect. Anything
else (an unexpected exception, a failed check) propagates to the harness,
which prints it and aborts, so libFuzzer keeps the input as a crash.

Only the public API of `Velto.tl` and `Velto.Codec` is used.

The targets live in modules by family, re-exported here under the names
the harness, fuzz/make_corpus.py and tests/test_fuzz_seeds.py use:
targets_tl (Velto.tl's schemas, the shared checks, `unpack`, `compile`),
targets_codec (the TL wire's forms, the known faults, `decode`),
targets_values (the grammar of values and its attacks, `pack`, `encode`,
`typed`), targets_resolve (`resolve`) and targets_services (`services`,
`packed`). A name is the same object here as there, but a rebinding there
is not seen here: change state in place, or in its own module.
"""

from targets_tl import *  # noqa: F401,F403
from targets_codec import *  # noqa: F401,F403
from targets_values import *  # noqa: F401,F403
from targets_resolve import *  # noqa: F401,F403
from targets_services import *  # noqa: F401,F403
