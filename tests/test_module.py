"""Importing Velto.tl: one module object per process, its namespace, start-up
failure and the refusal of a second interpreter."""

import builtins
import json
import subprocess
import sys
import textwrap
import types

import pytest

import Velto.tl as tl

# Most of these run fresh interpreters in subprocesses; what that costs this
# process in references is the subprocess machinery's, not the module's.
pytestmark = pytest.mark.no_leakcheck

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def run_python(code, *options):
    """Runs `code` in a fresh interpreter and returns its stdout lines. Anything
    that touches sys.modules or the module's process-wide state goes through
    here, so that the test process keeps the one module it imported."""
    done = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout.splitlines()


def test_import_again_gives_the_same_module():
    out = run_python(
        """
        import sys
        import Velto.tl as first
        import Velto.tl as second
        assert first is second is sys.modules["Velto.tl"]
        parser_type, compiler_type = first.TLParser, first.TLSchemaCompiler

        del sys.modules["Velto.tl"]
        import Velto.tl as third
        assert third is first, "dropped from sys.modules"
        assert third.TLParser is parser_type and third.TLSchemaCompiler is compiler_type

        # The package goes too: the extension still hands back the module it
        # executed first, rather than building a second one.
        del sys.modules["Velto.tl"], sys.modules["Velto"]
        import Velto.tl as fourth
        assert fourth is first, "package re-imported"
        assert fourth.TLParser is parser_type

        p = fourth.TLParser({"constructors": [{"predicate": "e", "id": 7, "params": []}],
                             "methods": []})
        print(p.unpack(b"\\x07\\x00\\x00\\x00"))
        """
    )
    assert out == ["{'_': 'e'}"]


def test_reload_changes_nothing():
    out = run_python(
        """
        import importlib
        import sys
        import Velto.tl as tl
        before = {k: v for k, v in vars(tl).items() if not k.startswith("__")}
        assert importlib.reload(tl) is tl
        assert importlib.reload(tl) is tl
        after = {k: v for k, v in vars(tl).items() if not k.startswith("__")}
        assert before.keys() == after.keys()
        assert all(after[k] is v for k, v in before.items())
        assert sys.modules["Velto.tl"] is tl
        print(tl.TLParser({"constructors": [], "methods": []}).pack.__qualname__)
        """
    )
    assert out == ["TLParser.pack"]


def test_namespace():
    names = {k for k in vars(tl) if not k.startswith("__")}
    assert names == {"TLParser", "TLSchemaCompiler", "json"}
    assert tl.json is json
    assert tl.__builtins__ is builtins
    assert tl.__name__ == "Velto.tl"
    assert tl.__doc__ is None
    assert tl.__package__ == "Velto"
    assert tl.__spec__.name == "Velto.tl"
    assert tl.__loader__ is tl.__spec__.loader
    assert tl.__file__ == tl.__spec__.origin
    assert not hasattr(tl, "__path__")
    # The two classes are the whole interface: no module-level functions.
    assert not [v for v in vars(tl).values() if isinstance(v, types.BuiltinFunctionType)]


def test_no_warning_at_import():
    out = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import Velto.tl
        print(len(caught))
        """,
        "-W",
        "error",
    )
    assert out == ["0"]


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import _interpreters
        import Velto.tl as tl

        other = _interpreters.create("legacy")
        for _ in range(2):
            failure = _interpreters.exec(other, "import Velto.tl")
            print(failure.type.__name__)
            print(failure.msg)
        _interpreters.destroy(other)

        # The refusal leaves the first interpreter's module working.
        p = tl.TLParser({"constructors": [{"predicate": "e", "id": 7}], "methods": []})
        print(p.pack({"_": "e"}).hex())
        """
    )
    assert out == ["ImportError", INTERPRETER_CHANGE] * 2 + ["07000000"]


def test_failed_start_up_can_be_retried():
    out = run_python(
        """
        import sys
        import traceback

        sys.modules["json"] = None
        try:
            import json
        except ImportError as e:
            expected = (type(e), str(e))

        try:
            import Velto.tl
        except ImportError as e:
            print((type(e), str(e)) == expected)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        else:
            print("imported")
        print("Velto.tl" in sys.modules)

        del sys.modules["json"]
        import json
        import Velto.tl as tl
        print(tl.json is json)
        p = tl.TLParser('{"constructors": [{"predicate": "e", "id": 7}], "methods": []}')
        print(p.unpack(p.pack({"_": "e"})))
        """
    )
    assert out == ["True", "init Velto.tl", "False", "True", "{'_': 'e'}"]


@pytest.mark.parametrize("cls", [tl.TLSchemaCompiler, tl.TLParser])
def test_types_are_immutable(cls):
    with pytest.raises(TypeError):
        cls.extra = 1
    method = "compile" if cls is tl.TLSchemaCompiler else "unpack"
    original = getattr(cls, method)
    with pytest.raises(TypeError):
        setattr(cls, method, lambda self, x: None)
    with pytest.raises(TypeError):
        delattr(cls, method)
    assert getattr(cls, method) is original
    assert not hasattr(cls, "extra")


def test_types():
    for cls in (tl.TLSchemaCompiler, tl.TLParser):
        assert cls.__module__ == "Velto.tl"
        assert cls.__bases__ == (object,)
        assert cls.__doc__ is None
        assert repr(cls) == f"<class 'Velto.tl.{cls.__name__}'>"


def test_types_are_subclassable():
    class Compiler(tl.TLSchemaCompiler):
        pass

    class Parser(tl.TLParser):
        def unpack(self, data):
            return {"wrapped": super().unpack(data)}

    compiler = Compiler()
    assert compiler.compile({"constructors": [], "methods": []}) is None
    p = Parser({"constructors": [{"predicate": "e", "id": 7}], "methods": []})
    assert isinstance(p, tl.TLParser)
    assert p.unpack(p.pack({"_": "e"})) == {"wrapped": {"_": "e"}}
    # The base method still reaches the native work for a subclass instance.
    assert tl.TLParser.unpack(p, b"\x07\x00\x00\x00") == {"_": "e"}


def test_the_version_is_the_installed_package_s():
    import importlib.metadata

    import Velto

    assert Velto.__version__ == importlib.metadata.version("Velto")
