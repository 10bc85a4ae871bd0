# The modules' types: the stubs beside them pass mypy --strict on every
# Python example the documentation shows, catch a wrong use, and name what
# the modules have, no more and no less.
import ast
import keyword
import pathlib
import re
import subprocess
import sys

import pytest

import kt47
import kt47_simulated

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = pathlib.Path(kt47.__file__).parent


def mypy(source, tmp_path):
    pytest.importorskip("mypy")
    path = tmp_path / "example.py"
    path.write_text(source)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(path)],
                          env={"MYPYPATH": str(STUBS), "PATH": "/usr/bin:/bin"}, capture_output=True, text=True)


def python_examples():
    """Every ```python block of the README and docs/, and the examples folder."""
    found = []
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for block in re.findall(r"```python\n(.*?)```\n", page.read_text(), re.S):
            found.append((page.name, block))
    for example in sorted((ROOT / "examples").glob("*.py")):
        found.append((example.name, example.read_text()))
    return found


def test_every_python_example_passes_mypy_strict(tmp_path):
    examples = python_examples()
    assert examples
    for name, source in examples:
        run = mypy(source, tmp_path)
        assert run.returncode == 0, name + "\n" + run.stdout + run.stderr


def test_a_wrong_use_is_caught(tmp_path):
    run = mypy("import kt47\n"
               "with kt47.Master(serial='A100') as master:\n"
               "    master.module(id=255).set_id('34')\n"
               "    first: str = master.scan()[0].id\n"
               "    master.scan(idz=range(3))\n", tmp_path)
    assert run.returncode == 1
    assert 'Argument 1 to "set_id" of "_Operations" has incompatible type "str"; expected "int"' in run.stdout
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in run.stdout
    assert 'Unexpected keyword argument "idz" for "scan" of "Master"' in run.stdout


def public_names(tree):
    """{name: set of its public attributes} of a stub's module level."""
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for base in node.bases:
                if isinstance(base, ast.Name) and base.id in names:
                    members |= names[base.id]
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign, ast.Assign)):
                    target = item.name if isinstance(item, ast.FunctionDef) else (
                        item.target.id if isinstance(item, ast.AnnAssign) else item.targets[0].id)
                    if not target.startswith("_"):
                        members.add(target)
            names[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
    return names


@pytest.mark.parametrize("module", [kt47, kt47_simulated])
def test_the_stub_names_what_the_module_has(module):
    stub = public_names(ast.parse((STUBS / (module.__name__ + ".pyi")).read_text()))
    runtime = {name for name in dir(module) if not name.startswith("_")} | {"__version__"}
    assert {name for name in stub if not name.startswith("_") or name == "__version__"} == runtime
    for name, members in stub.items():
        if name.startswith("_") or not members:
            continue
        # A name that is a keyword of Python ("from") has no place in a stub.
        have = {attr for attr in dir(getattr(module, name)) if not attr.startswith("_") and not keyword.iskeyword(attr)}
        if issubclass(getattr(module, name), BaseException):
            have -= set(dir(OSError))
        assert members - {"entries"} <= have, name
        assert have <= members | set(dir(str)), name


def test_errors_are_oserrors_and_verdicts_are_strings():
    assert issubclass(kt47.Error, OSError)
    assert issubclass(kt47.NoMasterError, kt47.Error)
    assert kt47.NoMasterError.kind == "no_master"
    assert kt47.Verdict.PRESENT == "present" and isinstance(kt47.Verdict.GARBLED, str)
    assert f"{kt47.Verdict.REFUSED}" == "refused" and str(kt47.Verdict.ABSENT) == "absent"
    assert [verdict.value for verdict in kt47.Verdict] == ["present", "garbled", "refused", "absent"]
