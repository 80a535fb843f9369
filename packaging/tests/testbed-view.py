#!/usr/bin/python3
"""The view of /usr that a minimal testbed with a test's Depends installed
would give, made from this system's packages: the packages of the minimal
set (Essential, Priority required and apt, as mmdebstrap's minbase), the
test's Depends and, recursively, their Depends and Pre-Depends are
"installed"; every other installed package's files under /usr are hidden.
Recommends are not followed (autopkgtest installs none).

With --whiteouts DIR it writes DIR/usr: an overlay layer of whiteouts (0/0
character devices) for the hidden files (for a whole folder where it holds
nothing that stays) and an opaque, empty /usr/local (nothing is installed
there on a testbed), to be laid over /usr above the test's packages. DIR must be on a file system that keeps such devices
(tmpfs), as root. Without it, it only prints the packages of the view.

  testbed-view.py --deb <package.deb>... --depends <Depends field> [--whiteouts DIR]

"@" in the Depends stands for every package given by --deb. Ends with 1 when
a dependency of the test has nothing installed that satisfies it."""

import argparse
import os
import re
import stat
import subprocess
import sys

DPKG = "/var/lib/dpkg"
# merged /usr: the packages name these folders, the files lie under /usr
MERGED = ("/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/")


def stanzas(text):
    """Fields of each stanza of a dpkg control text, continuation lines joined."""
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        name = None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                if name:
                    fields[name] += "\n" + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                name = name.lower()
                fields[name] = value.strip()
        if fields:
            yield fields


def alternatives(field):
    """A Depends field as a list of dependencies, each a list of package names."""
    result = []
    for dep in field.split(","):
        names = []
        for alt in dep.split("|"):
            alt = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip()
            if alt:
                names.append(alt.split(":", 1)[0])
        if names:
            result.append(names)
    return result


class Packages:
    def __init__(self, debs):
        self.depends = {}  # name -> list of alternatives
        self.provides = {}  # virtual name -> [providers]
        self.arches = {}  # name -> set of architectures (installed ones)
        self.base = set()
        self.ours = set()
        with open(os.path.join(DPKG, "status"), encoding="utf-8", errors="replace") as f:
            for s in stanzas(f.read()):
                if not s.get("status", "").endswith(" installed") or "package" not in s:
                    continue
                name = s["package"]
                self._add(name, s)
                self.arches.setdefault(name, set()).add(s.get("architecture", ""))
                if s.get("essential") == "yes" or s.get("priority") == "required" or name == "apt":
                    self.base.add(name)
        for deb in debs:
            out = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout
            s = next(stanzas(out))
            self.ours.add(s["package"])
            self.depends[s["package"]] = []
            self._add(s["package"], s)

    def _add(self, name, s):
        self.depends.setdefault(name, [])
        self.depends[name] += alternatives(s.get("pre-depends", "")) + alternatives(s.get("depends", ""))
        for virtual in alternatives(s.get("provides", "")):
            self.provides.setdefault(virtual[0], []).append(name)

    def known(self, name):
        return name in self.arches or name in self.ours

    def resolve(self, alts):
        """The package that satisfies one dependency, as apt would pick it among those here."""
        for name in alts:
            if self.known(name):
                return name
        for name in alts:
            for provider in self.provides.get(name, []):
                if self.known(provider):
                    return provider
        return None

    def closure(self, roots):
        seen = set()
        todo = list(roots)
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            for alts in self.depends.get(name, []):
                found = self.resolve(alts)
                if found and found not in seen:
                    todo.append(found)
        return seen


def listed_files(name, arches):
    paths = set()
    for arch in sorted(arches):
        for list_file in (f"{name}:{arch}.list", f"{name}.list"):
            try:
                with open(os.path.join(DPKG, "info", list_file), encoding="utf-8", errors="surrogateescape") as f:
                    paths.update(line.rstrip("\n") for line in f)
            except FileNotFoundError:
                continue
    return paths


def deb_files(deb):
    out = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    names = subprocess.run(["tar", "-t"], input=out, check=True, capture_output=True).stdout
    return {"/" + n.decode("utf-8", "surrogateescape").lstrip("./").rstrip("/") for n in names.splitlines()}


class Resolver:
    """Paths as they lie on disk under /usr: the merged folders mapped, and a
    folder that is a link followed, each folder looked at once."""

    def __init__(self):
        self.dirs = {"/usr": "/usr"}

    def folder(self, path):
        done = self.dirs.get(path)
        if done is None:
            up, _, name = path.rpartition("/")
            above = self.folder(up) if up else None
            done = above and above + "/" + name
            if done and os.path.islink(done):
                done = os.path.realpath(done)
                if not done.startswith("/usr/"):
                    done = None
            self.dirs[path] = done
        return done

    def path(self, path):
        if path.startswith(MERGED):
            path = "/usr" + path
        if not path.startswith("/usr/"):
            return None
        up, _, name = path.rpartition("/")
        folder = self.folder(up)
        return folder and folder + "/" + name


def parent(path):
    return path.rpartition("/")[0]


def write_whiteouts(top, kept, hidden):
    """Whiteouts for the hidden paths: for the highest folder of each that
    holds nothing kept, else for the path itself."""
    kept_dirs = {"/usr"}
    for path in kept:
        d = parent(path)
        while d not in kept_dirs and d:
            kept_dirs.add(d)
            d = parent(d)
    outs = set()
    for path in hidden:
        if path in kept or path in kept_dirs:
            continue
        up = parent(path)
        while up not in kept_dirs:
            path, up = up, parent(up)
        if not path.startswith("/usr/local"):
            outs.add(path)
    made = 0
    folders = set()
    for path in sorted(outs):
        folder = top + parent(path)
        if folder not in folders:
            os.makedirs(folder, exist_ok=True)
            folders.add(folder)
        if not os.path.lexists(top + path):
            os.mknod(top + path, stat.S_IFCHR | 0o600, os.makedev(0, 0))
            made += 1
    # nothing is installed in /usr/local on a testbed
    local = top + "/usr/local"
    os.makedirs(local, exist_ok=True)
    os.setxattr(local, "trusted.overlay.opaque", b"y")
    for entry in os.listdir("/usr/local"):
        if os.path.isdir(os.path.join("/usr/local", entry)) and not os.path.islink(os.path.join("/usr/local", entry)):
            os.makedirs(os.path.join(local, entry), exist_ok=True)
    return made


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", action="append", default=[])
    parser.add_argument("--depends", required=True)
    parser.add_argument("--whiteouts")
    args = parser.parse_args()

    packages = Packages(args.deb)
    roots = set(packages.base)
    missing = []
    for alts in alternatives(args.depends):
        if alts == ["@"]:
            roots |= packages.ours
            continue
        found = packages.resolve(alts)
        if found is None:
            missing.append(" | ".join(alts))
        else:
            roots.add(found)
    if missing:
        print("not installed here (scripts/setup.sh installs what the tests need): " + ", ".join(missing),
              file=sys.stderr)
        return 1
    view = packages.closure(roots)
    base = packages.closure(packages.base)
    print(f"testbed: {len(base)} packages of the minimal set, and {len(view - base)} for the test: "
          + " ".join(sorted(view - base)))
    if args.whiteouts:
        resolve = Resolver()
        kept, hidden = set(), set()
        for deb in args.deb:
            kept |= deb_files(deb)
        for name, arches in packages.arches.items():
            (kept if name in view else hidden).update(listed_files(name, arches))
        kept = {p for p in map(resolve.path, kept) if p}
        hidden = {p for p in map(resolve.path, hidden) if p}
        others = len(set(packages.arches) - view)
        made = write_whiteouts(args.whiteouts, kept, hidden)
        print(f"testbed: the files of the {others} other packages hidden ({made} whiteouts)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
