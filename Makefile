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

.PHONY: test test-asan test-dbg demo bench shell fuzz fuzz-smoke fuzz-repro

test:
	$(IN_ENV) scripts/dev test $(ARGS)

test-asan:
	$(IN_ENV) scripts/dev asan $(ARGS)

test-dbg:
	$(IN_ENV) scripts/dev dbg $(ARGS)

demo:
	$(IN_ENV) scripts/dev demo

bench:
	$(IN_ENV) scripts/dev bench $(ARGS)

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
