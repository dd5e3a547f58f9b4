"""No path appears twice in a package: the zip, the tarball, and the data part of the .deb. A
repeated entry is what an archive of several install components staged apart looks like; unzip
asks what to do with it, and a repeated file could carry other contents.

usage: check-unique-entries.py <package>...
"""

import collections
import io
import sys
import tarfile
import zipfile


def deb_data(path):
    # A .deb is an ar archive: the magic line, then per member a 60-byte header and the data,
    # padded to an even length.
    with open(path, "rb") as file:
        data = file.read()
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    at = 8
    while at + 60 <= len(data):
        name = data[at:at + 16].decode().strip().rstrip("/")
        size = int(data[at + 48:at + 58].decode().strip())
        if name.startswith("data.tar"):
            return data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
    raise ValueError("no data.tar member")


def entries(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return archive.namelist()
    if path.endswith(".deb"):
        archive = tarfile.open(fileobj=io.BytesIO(deb_data(path)), mode="r:*")
    else:
        archive = tarfile.open(path, mode="r:*")
    with archive:
        return archive.getnames()


def main():
    failed = False
    for path in sys.argv[1:]:
        names = entries(path)
        # "./usr/" and "usr" name one path.
        counted = collections.Counter(name.removeprefix("./").rstrip("/") for name in names)
        repeated = sorted((name, count) for name, count in counted.items() if count > 1)
        for name, count in repeated:
            print(f"{path}: {name!r} {count} times")
        print(f"{path}: {len(names)} entries, {'none repeated' if not repeated else f'{len(repeated)} repeated'}")
        failed = failed or bool(repeated) or not names
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
