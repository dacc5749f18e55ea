"""Checks that the runner's layers hold: every header of a layer folder refuses, through the
folder's layer.hpp, a target that does not link the layer, and compiles in one that does.

Usage: runner_layers.py CXX SOURCE_DIR [CXX_FLAG...]

CXX and the CXX_FLAGs (the standard flag first) are the compiler and flags of the build that runs
the check. Prints one line per case and exits 1 if any case does not hold.
"""
import pathlib
import re
import subprocess
import sys

CXX, SOURCE_DIR, *CXX_FLAGS = sys.argv[1:]
RUNNER = pathlib.Path(SOURCE_DIR) / "runner"
failures = []


def case(label, holds, detail=""):
    print(("ok      " if holds else "FAILED  ") + label)
    if not holds:
        failures.append(label)
        if detail:
            print(detail)


def macro_of(layer_dir):
    """The macro that the layer's library defines for the targets that link it."""
    guard = (layer_dir / "layer.hpp").read_text()
    match = re.search(r"#ifndef (SELFTEST_RUNNER_\w+_LINKED)", guard)
    return match.group(1) if match else None


def compiles(header, defines):
    probe = f'#include "{header}"\n'
    return subprocess.run(
        [CXX, *CXX_FLAGS, "-fsyntax-only", "-Werror", f"-I{SOURCE_DIR}", "-x", "c++", "-",
         *[f"-D{name}" for name in defines]],
        input=probe, capture_output=True, text=True)


layers = sorted(path.parent for path in RUNNER.glob("*/layer.hpp"))
case("the runner has layer folders", len(layers) >= 4, f"found {[p.name for p in layers]}")
macros = {layer.name: macro_of(layer) for layer in layers}
for layer in layers:
    name = layer.name
    macro = macros[name]
    case(f"{name}/layer.hpp refuses a target without its macro", macro is not None)
    cmake = (layer / "CMakeLists.txt").read_text()
    case(f"{name}/CMakeLists.txt gives its macro to the targets that link it",
         macro is not None and re.search(rf"PUBLIC\s+{macro}\b", cmake) is not None)
    for header in sorted(layer.glob("*.hpp")):
        if header.name == "layer.hpp":
            continue
        case(f"{name}/{header.name} includes its layer's guard",
             f'#include "runner/{name}/layer.hpp"' in header.read_text())

    # One header of the layer, included where every other layer is linked but this one.
    headers = sorted(h for h in layer.glob("*.hpp") if h.name != "layer.hpp")
    if macro is None or not headers:
        continue
    include = f"runner/{name}/{headers[0].name}"
    others = [m for n, m in macros.items() if m and n != name]
    refused = compiles(include, others)
    case(f"{include} fails to compile in a target that does not link {name}",
         refused.returncode != 0 and f"runner/{name}/ is not a dependency" in refused.stderr,
         refused.stderr[-2000:])
    accepted = compiles(include, [m for m in macros.values() if m])
    case(f"{include} compiles in a target that links every layer", accepted.returncode == 0,
         accepted.stderr[-2000:])

sys.exit(1 if failures else 0)
