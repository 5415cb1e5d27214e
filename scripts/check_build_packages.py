#!/usr/bin/env python3
"""Fails when a finished build read a header or linked a library from a
Debian package that scripts/install.sh neither lists nor pulls in through its
dependencies: such a build passes here only because someone installed the
package by hand, and fails on a fresh machine.

    scripts/check_build_packages.py <build folder>

What the build read: every dependency record ninja kept from the compiler
(sources and headers) and every library on a link line (-lNAME resolved the
way the compiler driver resolves it, or a path). Each file outside the source
and build folders is mapped to its package with dpkg; each package must lie
in the closure of install.sh's list over Depends and Pre-Depends (recommended
packages do not count: install.sh installs without them). Needs ninja, dpkg
and apt-cache."""

import os
import shlex
import subprocess
import sys


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    sys.exit(f"check_build_packages: {name} is not in {build}/CMakeCache.txt")


def files_read(build):
    """Absolute paths of the sources, headers and libraries the build read."""
    files = set()
    # Indented lines of `ninja -t deps` are the files each output depends on,
    # relative to the build folder where ccache made them so.
    for line in run("ninja", "-C", build, "-t", "deps").splitlines():
        if line.startswith("    "):
            files.add(os.path.normpath(os.path.join(build, line.strip())))
    compiler = cache_value(build, "CMAKE_CXX_COMPILER")
    libraries = set()
    for command in run("ninja", "-C", build, "-t", "commands").splitlines():
        words = shlex.split(command)
        if "-c" in words:
            continue
        for word in words:
            if word.startswith("-l") and len(word) > 2:
                libraries.add(word[2:])
            elif word.startswith("/") and (word.endswith((".so", ".a")) or ".so." in word):
                files.add(word)
    for name in libraries:
        # The driver prints the name back unchanged when it finds no such file.
        for candidate in (f"lib{name}.so", f"lib{name}.a"):
            found = run(compiler, f"-print-file-name={candidate}").strip()
            if found != candidate:
                files.add(os.path.normpath(found))
                break
    return files


def spellings(path):
    """The path as the compiler gave it, its real path, and each one's other
    spelling under merged /usr: dpkg knows a file only by the path its
    package installed."""
    forms = {path, os.path.realpath(path)}
    for form in list(forms):
        forms.add(form[len("/usr"):] if form.startswith("/usr/") else "/usr" + form)
    return forms


def owners(paths):
    """Package names owning each path, from one dpkg call."""
    result = subprocess.run(["dpkg", "-S", *sorted(paths)], capture_output=True, text=True)
    owned = {}
    for line in result.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if not path.startswith("/"):
            continue  # diversions and other notes
        for package in packages.split(", "):
            owned.setdefault(path, set()).add(package.split(":")[0])
    return owned


def install_closure(root):
    listed = run("bash", os.path.join(root, "scripts", "install.sh"), "--list").split()
    if not listed:
        sys.exit("check_build_packages: install.sh --list printed no package")
    # Package names are the unindented lines; virtual ones print as <name>.
    tree = run("apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
               "--no-breaks", "--no-replaces", "--no-enhances", *listed)
    return {line.split(":")[0] for line in tree.splitlines() if line and not line.startswith(" ")}


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} <build folder>")
    build = os.path.realpath(sys.argv[1])
    if not os.path.exists(os.path.join(build, ".ninja_deps")):
        sys.exit(f"check_build_packages: {build} holds no ninja build")
    source = os.path.realpath(cache_value(build, "CMAKE_HOME_DIRECTORY"))

    outside = sorted(f for f in files_read(build)
                     if not f.startswith((source + "/", build + "/")))
    owned = owners({form for f in outside for form in spellings(f)})
    used = {}  # package -> one file of it the build read
    unowned = []
    for f in outside:
        packages = set().union(*(owned.get(form, set()) for form in spellings(f)))
        if not packages:
            unowned.append(f)
        for package in packages:
            used.setdefault(package, f)

    missing = sorted(set(used) - install_closure(os.path.join(os.path.dirname(__file__), "..")))
    if missing:
        print("check_build_packages: the build used packages that scripts/install.sh does not install:")
        for package in missing:
            print(f"  {package} (e.g. {used[package]})")
    if unowned:
        print("check_build_packages: the build used files that no package installed:")
        for f in unowned:
            print(f"  {f}")
    if missing or unowned:
        sys.exit(1)
    print(f"check_build_packages: {len(outside)} files of {len(used)} packages used, "
          "all installed by scripts/install.sh")


if __name__ == "__main__":
    main()
