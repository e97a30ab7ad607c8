"""The README and docs/ run as they are written.

Every ```console block's `$` commands run in a folder with a copy of
examples/, and what follows a command is what it must print (its standard
output and error); every ```python block runs, a file's blocks in one
namespace, and an expression with a trailing comment must give that repr,
or raise that error with that message (`# EncodeError: $.id: ...`).
Commands that build or test the project itself (`pip install .`, `make
...`) are left to the build and to CI, which runs them all.
"""

import ast
import contextlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LEFT_TO_THE_BUILD = ("pip ", "make ")

# The docs run the command line and a type checker in processes of their own.
pytestmark = pytest.mark.no_leakcheck


def blocks(page, language):
    """The text of each ```language block of `page`, with its first line's number."""
    text = page.read_text()
    for match in re.finditer(rf"^```{language}\n(.*?)^```", text, re.S | re.M):
        yield text.count("\n", 0, match.start()) + 2, match.group(1)


def console_commands(page):
    """(line, command, expected output lines) of every `$` command."""
    for first, block in blocks(page, "console"):
        lines = block.splitlines()
        i = 0
        while i < len(lines):
            if not lines[i].startswith("$ "):
                i += 1
                continue
            line, command = first + i, lines[i][2:]
            while command.endswith("\\"):
                i += 1
                command = command[:-1] + lines[i].strip()
            i += 1
            expected = []
            while i < len(lines) and not lines[i].startswith("$ "):
                expected.append(lines[i])
                i += 1
            yield line, command, expected


@pytest.fixture
def folder(tmp_path):
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    return tmp_path


def environment():
    env = dict(os.environ)
    # `velto` is the script of the interpreter that runs the suite.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_console_commands_run_as_written(page, folder):
    ran = 0
    for line, command, expected in console_commands(page):
        if command.startswith(LEFT_TO_THE_BUILD):
            continue
        result = subprocess.run(["bash", "-c", command], cwd=folder, env=environment(), capture_output=True,
                                text=True, timeout=120)
        output = (result.stdout + result.stderr).splitlines()
        assert output == expected, f"{page.name}:{line}: {command}"
        ran += 1
    assert ran or not list(blocks(page, "console")) or all(
        c.startswith(LEFT_TO_THE_BUILD) for _, c, _ in console_commands(page))


def trailing_comment(source_lines, statement):
    """The comment after the last line of `statement`, or None."""
    line = source_lines[statement.end_lineno - 1][statement.end_col_offset:]
    found = re.match(r"\s*#\s?(.*)$", line)
    return found.group(1) if found else None


def run_block(code, namespace, where):
    tree = ast.parse(code)
    lines = code.splitlines()
    for statement in tree.body:
        comment = trailing_comment(lines, statement)
        piece = ast.get_source_segment(code, statement)
        if isinstance(statement, ast.Expr) and comment is not None:
            error = re.match(r"(\w+(?:Error|Exception)): (.*)$", comment)
            if error:
                with pytest.raises(Exception) as raised:
                    eval(compile(piece, where, "eval"), namespace)
                assert (type(raised.value).__name__, str(raised.value)) == error.groups(), where
            else:
                value = eval(compile(piece, where, "eval"), namespace)
                assert repr(value) == comment, f"{where}: {piece}"
        else:
            exec(compile(piece, where, "exec"), namespace)


@pytest.mark.parametrize("page", [p for p in PAGES if list(blocks(p, "python"))], ids=lambda page: page.name)
def test_python_blocks_run_as_written(page, folder, monkeypatch):
    monkeypatch.chdir(folder)
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setenv("PATH", environment()["PATH"])
    namespace = {"__name__": "docs"}
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        for line, code in blocks(page, "python"):
            run_block(code, namespace, f"{page.name}:{line}")


def test_every_public_function_and_class_says_what_it_does():
    import inspect

    import Velto
    import Velto.cli
    import Velto.schema
    from Velto import Codec

    missing = []
    for module in (Velto, Velto.schema, Velto.cli):
        for name in module.__all__:
            thing = getattr(module, name)
            if (inspect.isclass(thing) or callable(thing)) and not (thing.__doc__ or "").strip():
                missing.append(f"{module.__name__}.{name}")
    for name in ("decode", "decode_from", "encode", "from_tl", "wire", "strict"):
        if not (getattr(Codec, name).__doc__ or "").strip():
            missing.append(f"Codec.{name}")
    assert missing == []
    # help(Velto.Codec) explains the options.
    assert all(word in Codec.__doc__ for word in ("wire: 'tl'", "'compact'", "strict: True", "False"))
