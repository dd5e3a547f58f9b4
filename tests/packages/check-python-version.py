"""The Python module's version in qrm-reader/python/pyproject.toml, which pip reads from the source
tree without CMake, against the project's version from CMakeLists.txt.

usage: check-python-version.py <pyproject.toml> <project version>
"""

import sys
import tomllib


def main():
    path, expected = sys.argv[1], sys.argv[2]
    with open(path, "rb") as file:
        found = tomllib.load(file).get("project", {}).get("version")
    if found != expected:
        print(f"{path}: version {found!r}, but project() in CMakeLists.txt says {expected!r}")
        return 1
    print(f"{path}: version {found}, as in CMakeLists.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
