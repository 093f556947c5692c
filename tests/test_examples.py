"""The README tour and the demo run as shipped."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_readme_tour_runs():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "'start_nid': 0, 'end_nid': 3" in result.stdout
    assert "VLM-9003: bundle directory not found: " in result.stdout


def test_demo_runs():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    for expected in ("characters visible at snapshot 1: 38", "hash_aggregate_count of all rows: 77",
                     "compression ratio", "shortest path Napoleon to Javert", "Valjean -(1)-> Babet"):
        assert expected in result.stdout
