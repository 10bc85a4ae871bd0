# The README's examples are the ones the tests run.
import contextlib
import io
import pathlib
import runpy

import kt47_simulated as kt47

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_commissioning_example_gives_the_next_free_id(bus):
    bus("master=1,serial:A100;child=30;child=31;child=12,broadcast;child=77")
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        runpy.run_path(str(ROOT / "examples" / "commission.py"), run_name="__main__")
    assert output.getvalue() == "module 12 is now 32\n"
    assert sorted(child["id"] for child in kt47.children()) == [30, 31, 32, 77]
    assert not kt47.device_is_open(0)


def test_the_docs_show_the_examples_as_they_are():
    for page, example, language in (("library.md", "read-id.cpp", "cpp"), ("library.md", "set-id.cpp", "cpp"),
                                    ("python.md", "commission.py", "python")):
        text = (ROOT / "examples" / example).read_text()
        assert f"```{language}\n{text}```\n" in (ROOT / "docs" / page).read_text(), example
