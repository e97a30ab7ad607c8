# The one way to build and test Velto. Every target runs in an environment
# that has CPython 3.14 with its headers: the host's own python3.14 when it
# has one, otherwise a Debian sid root that scripts/sidroot makes on first use
# (and reuses) in a cache folder outside the checkout.

HOST_HAS_314 := $(shell python3.14 -c 'import sysconfig, os, sys; \
  sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  >/dev/null 2>&1 && echo yes)

ifeq ($(HOST_HAS_314),yes)
IN_ENV :=
else
IN_ENV := scripts/sidroot run
endif

.PHONY: test check test-asan test-dbg fuzz-smoke typecheck bench-smoke test-wheel wheel \
  demo bench bench-calls bench-bomb bench-absent bench-large profile profile-call profile-wheel shell fuzz fuzz-repro

# Everything CI runs (.ci/run calls this), in order, stopping at the first
# failure: the plain suite; the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer; the suite under the debug interpreter with its
# reference-leak check; each fuzz harness over its seeds and a short run;
# the stubs and types; the benchmark's smoke run; and last the suite against
# the installed wheel, whose summary closes the output.
test: check test-asan test-dbg fuzz-smoke typecheck bench-smoke test-wheel

# The plain suite alone, for quick work.
check:
	$(IN_ENV) scripts/dev test $(ARGS)

test-asan:
	$(IN_ENV) scripts/dev asan $(ARGS)

test-dbg:
	$(IN_ENV) scripts/dev dbg $(ARGS)

# The manylinux wheel and the sdist into dist/ (scripts/dev wheel), the
# wheel installed into a fresh virtual environment, the suite run against it.
test-wheel:
	$(IN_ENV) scripts/dev test-wheel $(ARGS)

# The sdist and the manylinux_2_17_x86_64 wheel into dist/, built with zig's
# clang (pinned in scripts/wheel-tools.txt) and checked by auditwheel.
wheel:
	$(IN_ENV) scripts/dev wheel

typecheck:
	$(IN_ENV) scripts/dev types

demo:
	$(IN_ENV) scripts/dev demo

bench:
	$(IN_ENV) scripts/dev bench $(ARGS)

# Every peer's round trip and a few seconds of timing; writes nothing.
bench-smoke:
	$(IN_ENV) scripts/dev bench --quick

profile:
	$(IN_ENV) scripts/dev profile $(ARGS)

# What a call costs beside its message: a message of one field, its
# instructions split into the parts of the call.
profile-call:
	$(IN_ENV) scripts/dev profile-call $(ARGS)

# The same counts of the manylinux wheel that make test-wheel installed.
profile-wheel:
	$(IN_ENV) scripts/dev profile-wheel $(ARGS)

# A call's result read as its type, beside the same objects boxed.
bench-calls:
	$(IN_ENV) scripts/dev bench-calls $(ARGS)

# A decompression bomb refused: its time and peak memory.
bench-bomb:
	$(IN_ENV) scripts/dev bench-bomb $(ARGS)

# Decode with absent fields left out of the dicts, beside filled in.
bench-absent:
	$(IN_ENV) scripts/dev bench-absent $(ARGS)

# velto decode of a message of tens of MB, beside Codec.decode and json.dumps.
bench-large:
	$(IN_ENV) scripts/dev bench-large $(ARGS)

# An archive of framed messages decoded in one process, then on a local dask
# cluster of 2 and of 4 workers (examples/archive_cluster.py --bench).
bench-cluster:
	$(IN_ENV) scripts/dev bench-cluster $(ARGS)

shell:
	$(IN_ENV) scripts/dev shell

# Coverage-guided fuzzing with libFuzzer (fuzz/): each target for SECONDS.
SECONDS ?= 60
fuzz:
	$(IN_ENV) scripts/dev fuzz $(SECONDS)

# Each harness over its seed corpus, then 30 seconds of fuzzing each.
fuzz-smoke:
	$(IN_ENV) scripts/dev fuzz-smoke

# One target on the given inputs, e.g. a crash the fuzzer kept:
# make fuzz-repro TARGET=unpack INPUT=build/fuzz-artifacts/unpack/crash-...
fuzz-repro:
	$(IN_ENV) scripts/dev fuzz-repro $(TARGET) $(INPUT)
