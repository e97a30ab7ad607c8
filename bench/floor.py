"""What the C API leaves to a codec of dict trees: bench/floor.c, built for
the interpreter that runs the benchmark.

Its `read` takes every value of a tree as any encoder must, and writes
nothing: the floor of pack. Its `build` makes an equal tree from a plan
taken of it beforehand, by the means unpack uses: an estimate of what the
objects of a decoded tree cost. Its `text_plan` is the same plan but for
the texts, which `build` then decodes from their UTF-8 as a decoder of the
wire must.
"""

import importlib.util
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

from peers import require

HERE = Path(__file__).resolve().parent


def load_floor():
    """The floor helpers of bench/floor.c, compiled for this interpreter; None
    (and a line on stderr) where no C compiler can build them."""
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    with tempfile.TemporaryDirectory() as folder:
        target = Path(folder) / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
        command = [*cc, "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                   str(HERE / "floor.c"), "-o", str(target)]
        try:
            built = subprocess.run(command, capture_output=True, text=True, check=False)
        except OSError as error:
            print(f"the C API floor is left out: {error}", file=sys.stderr)
            return None
        if built.returncode != 0:
            print(f"the C API floor is left out: {built.stderr.strip()}", file=sys.stderr)
            return None
        spec = importlib.util.spec_from_file_location("_floor", target)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)  # loaded: the file may go
    return module


def check_floor(name, value, floor, texts=False):
    """The plan of the floor's build of `value`, which must make `value` again;
    with `texts`, one that decodes each text from its UTF-8."""
    plan = (floor.text_plan if texts else floor.plan)(value)
    require(floor.build(plan) == value, f"{name}: the floor's build differs from the tree")
    floor.read(value)
    return plan
