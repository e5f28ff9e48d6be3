"""The Python examples of the README and of every documentation page run, each
on its own, and pass the type checker.

An example is a ```python block. One whose first line is the comment
"# continued from the block above" is joined to the example before it on
the same page, and the two run as one script. Each script keeps the lines
of its page, so that a traceback's line number is the line in the page. An
example that imports an optional package that is missing (Dask,
scikit-image, ...) is skipped, saying which.
"""
import ast
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
CONTINUED = re.compile(r"#\s*continued from the block above\s*$")
# Missing, these are a broken install rather than an optional extra.
REQUIRED = {"numpy", "vorelkan", "vorelkan_runtime"}


def examples(text):
    """The page's examples as (first line, script) pairs, lines counted from 1."""
    found = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        if lines[index].strip() != "```python":
            index += 1
            continue
        start = index + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if end == len(lines):
            raise ValueError(f"line {start}: a python block that never ends")
        body = lines[start:end]
        if body and CONTINUED.match(body[0].strip()):
            if not found:
                raise ValueError(f"line {start + 1}: continues a block, but none comes before it")
            first, script = found[-1]
            found[-1] = (first, script + "\n" * (start - script.count("\n")) + "\n".join(body))
        else:
            found.append((start + 1, "\n" * start + "\n".join(body)))
        index = end + 1
    return [(first, script + "\n") for first, script in found]


def modules(script):
    names = set()
    for node in ast.walk(ast.parse(script)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


# "page:line" of each example's first line, to its script.
EXAMPLES = {f"{page.relative_to(ROOT).as_posix()}:{line}": script
            for page in PAGES for line, script in examples(page.read_text(encoding="utf-8"))}


def file_name(example):
    return re.sub(r"[^0-9A-Za-z]", "_", example.rsplit("/", 1)[-1]) + ".py"


def skip_without_optional_packages(script):
    missing = sorted(name for name in modules(script) - REQUIRED - set(sys.stdlib_module_names)
                     if importlib.util.find_spec(name) is None)
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")


@pytest.fixture
def folder(tmp_path):
    # A fresh folder for each example, with photos/ holding a few small PNGs
    # (one in a subfolder) for the examples that read a folder of images.
    image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(23)
    for relative, (h, w) in {"a.png": (48, 64), "b.png": (37, 50), "trip/c.png": (64, 64)}.items():
        path = tmp_path / "photos" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8)).save(path)
    return tmp_path


@pytest.mark.parametrize("example", [
    pytest.param(name, marks=[pytest.mark.slow] if "dask" in modules(script) else [])
    for name, script in EXAMPLES.items()])
def test_example_runs_on_its_own(example, folder):
    script = EXAMPLES[example]
    skip_without_optional_packages(script)
    path = folder / file_name(example)
    path.write_text(script, encoding="utf-8")
    result = subprocess.run([sys.executable, path.name], cwd=folder, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_the_type_checker(tmp_path):
    # NumPy's stubs give some float32 arithmetic a float64 type (a float32
    # array divided by a plain 255, say), which a checker then reports where
    # the array reaches a resize; examples must not teach that.
    pytest.importorskip("mypy")
    files = []
    for example, script in EXAMPLES.items():
        (tmp_path / file_name(example)).write_text(script, encoding="utf-8")
        files.append(file_name(example))
    result = subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports",
                             "--check-untyped-defs", "--no-incremental", "--no-error-summary",
                             "--hide-error-context", *files],
                            cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(("text", "expected"), [
    pytest.param("# Page\n\nNo code here.\n\n```bash\nls\n```\n", [], id="no python blocks"),
    pytest.param("a\n```python\nx = 1\n```\nb\n```python\ny = 2\n```\n",
                 [(3, "\n\nx = 1\n"), (7, "\n" * 6 + "y = 2\n")], id="two examples"),
    pytest.param("```python\nx = 1\n```\ntext\n```python\n# continued from the block above\nprint(x)\n```\n",
                 [(2, "\nx = 1\n\n\n\n# continued from the block above\nprint(x)\n")],
                 id="a continuation joins its predecessor"),
])
def test_examples_are_collected(text, expected):
    assert examples(text) == expected


@pytest.mark.parametrize("text", [
    pytest.param("```python\n# continued from the block above\nx = 1\n```\n", id="continues nothing"),
    pytest.param("```python\nx = 1\n", id="unterminated"),
])
def test_malformed_pages_are_refused(text):
    with pytest.raises(ValueError):
        examples(text)


def test_readme_links_lead_to_files():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", readme)
    local = [target for target in targets if not re.match(r"[a-z]+://", target)]
    assert local, "the README links to no page"
    missing = [target for target in local if not (ROOT / target).is_file()]
    assert missing == []


def test_readme_test_command_is_the_one_ci_runs():
    command = 'python -m pip install ".[test]" && python -m pytest tests'
    assert command in (ROOT / "README.md").read_text(encoding="utf-8")
    assert command in (ROOT / ".ci" / "python_suites").read_text(encoding="utf-8")
