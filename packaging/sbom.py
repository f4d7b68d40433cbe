#!/usr/bin/env python3
"""Writes the release's software bill of materials as an SPDX 2.3 JSON document.

What went into each executable is read from the build, not from a list kept by hand: the
linker's map names every archive and object file that was linked in, ELF executables name their
shared libraries, and the build's dependency log (ninja -t deps) names every header the
executable's own objects were compiled with, which is how header-only libraries show. Each file
outside the source and build trees is traced to the Debian package that owns it (dpkg -S), and
each package appears once with its installed version.

Usage:
  sbom.py --name NAME --version VERSION --commit COMMIT --epoch SECONDS --output FILE
          --exe LABEL FILE MAP BUILD_DIR [--exe ...]
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys

PROJECT_SUPPLIER = "Organization: Qel"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def linked_files(map_file, build_dir):
    """Archives and objects the linker took in, and the project archives among them."""
    system, project_targets = set(), set()
    pattern = re.compile(r"^(?:LOAD )?(/\S+?\.(?:a|o|obj|so[.\d]*))(?:\(|\s|$)")
    member = re.compile(r"^(\S+?\.a)\(")
    with open(map_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            m = pattern.match(line) or member.match(line)
            if not m:
                continue
            path = m.group(1)
            full = path if os.path.isabs(path) else os.path.normpath(os.path.join(build_dir, path))
            if full.startswith(os.path.realpath(build_dir) + os.sep) or not os.path.isabs(path):
                name = os.path.basename(path)
                if name.startswith("lib") and name.endswith(".a"):
                    project_targets.add(name[3:-2])
            else:
                system.add(full)
    return system, project_targets


def needed_libraries(exe):
    """Shared libraries an ELF executable loads, as paths (empty for other files)."""
    with open(exe, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return set()
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    return {m.group(1) for m in re.finditer(r"=> (/\S+)", out)}


def compiled_headers(build_dir, targets):
    """Headers the objects of these targets were compiled with (absolute, outside the tree)."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True,
                         text=True, check=True).stdout
    headers, take = set(), False
    for line in out.splitlines():
        if line and not line.startswith(" "):
            take = any(f"CMakeFiles/{t}.dir/" in line for t in targets)
        elif take and line.strip():
            path = line.strip()
            if not os.path.isabs(path):
                path = os.path.join(build_dir, path)
            headers.add(os.path.realpath(path))
    return headers


def owners(paths):
    """Debian package (name, architecture) of each path that one owns."""
    def candidates(path):
        real = os.path.realpath(path)
        found = [path, real]
        for c in (path, real):
            if c.startswith("/usr/lib/") or c.startswith("/usr/bin/"):
                found.append(c[4:])
            elif c.startswith("/lib/"):
                found.append("/usr" + c)
        return found

    wanted = {c: path for path in sorted(paths) for c in reversed(candidates(path))}
    result = {}
    names = sorted(wanted)
    for i in range(0, len(names), 200):
        out = subprocess.run(["dpkg-query", "-S", *names[i:i + 200]], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            packages, _, owned = line.partition(": ")
            if owned in wanted and wanted[owned] not in result:
                # "name:arch" or "name"; a path several packages share names all of them.
                name, _, arch = packages.split(", ")[0].partition(":")
                result[wanted[owned]] = (name.strip(), arch)
    return result


def package_info(name):
    fields = "${Version}\\t${Architecture}\\t${Source}\\t${Homepage}"
    out = subprocess.run(["dpkg-query", "-W", "-f", fields, name], capture_output=True,
                         text=True, check=True).stdout
    version, arch, source, homepage = (out.split("\t") + ["", "", "", ""])[:4]
    return version, arch, (source.split(" ")[0] or name), homepage


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--exe", nargs=4, action="append", required=True,
                        metavar=("LABEL", "FILE", "MAP", "BUILD_DIR"))
    args = parser.parse_args()

    created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{args.name}-{args.version}",
        "documentNamespace":
            f"https://qel.example/spdx/{args.name}-{args.version}-{args.commit}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Organization: Qel", "Tool: packaging/sbom.py"],
        },
        "packages": [],
        "relationships": [],
    }
    debian = {}  # package name -> kinds of use per executable id
    for label, exe, map_file, build_dir in args.exe:
        exe_id = spdx_id(label)
        document["packages"].append({
            "SPDXID": exe_id,
            "name": label,
            "versionInfo": args.version,
            "supplier": PROJECT_SUPPLIER,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "packageFileName": os.path.basename(exe),
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(exe)}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "APPLICATION",
        })
        document["relationships"].append({
            "spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
            "relatedSpdxElement": exe_id})

        static, targets = linked_files(map_file, build_dir)
        targets.add(re.sub(r"\.exe$", "", os.path.basename(exe)))
        dynamic = needed_libraries(exe)
        headers = compiled_headers(build_dir, targets)
        kinds = {}
        for paths, kind in ((static, "STATIC_LINK"), (dynamic, "DYNAMIC_LINK"),
                            (headers, "CONTAINS")):
            for name, arch in owners(paths).values():
                kinds.setdefault((name, arch), set()).add(kind)
        if not kinds:
            sys.exit(f"sbom: no components found for {label}")
        for key, used in kinds.items():
            # A package whose code was linked is that; one seen only through headers was
            # compiled in (header-only libraries, the runtime's inline parts).
            kind = next(k for k in ("DYNAMIC_LINK", "STATIC_LINK", "CONTAINS") if k in used)
            debian.setdefault(key, []).append((exe_id, kind))

    for (name, arch), uses in sorted(debian.items()):
        version, installed_arch, source, homepage = package_info(name if not arch
                                                                 else f"{name}:{arch}")
        package_id = spdx_id(f"deb-{name}-{arch or installed_arch}")
        entry = {
            "SPDXID": package_id,
            "name": name,
            "versionInfo": version,
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"Debian source package {source}",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "LIBRARY",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator":
                    f"pkg:deb/debian/{name}@{version}?arch={arch or installed_arch}",
            }],
        }
        if homepage:
            entry["homepage"] = homepage
        document["packages"].append(entry)
        for exe_id, kind in uses:
            document["relationships"].append({
                "spdxElementId": exe_id, "relationshipType": kind,
                "relatedSpdxElement": package_id})

    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
