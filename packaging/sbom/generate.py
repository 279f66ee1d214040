#!/usr/bin/env python3
"""Writes the bill of materials (brindle.spdx.json, SPDX 2.3), BUILD-INFO.txt and
THIRD-PARTY-NOTICES.txt of each package a build tree makes, from what the build really used: the
headers its objects included (the compiler's -M output for their commands in compile_commands.json),
the archives and objects the linker took (the link map), and the shared libraries the program needs
(its NEEDED entries), each file mapped to its Debian package by dpkg.

    generate.py <inputs.json> [--output <folder>] [--licences <table>]
        The build step: writes the files of every package of the tree into the output folder (the
        tree's own, or the one given), and the model they are made from. When none of the inputs
        changed since the last run it returns at once; it rewrites only the files whose text
        changed, so that what is made from them is not made again.
    generate.py <inputs.json> --stage <document folder> <staging directory>
        Packaging: writes one package's files into its staging directory, with the checksums of
        the programs staged there (stripped again by the packaging, which may change their bytes).

The inputs (sbom.cmake writes them): the programs, their link maps and objects, the tools, the flags
and the documents to write."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tomllib

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compiler  # noqa: E402
import components  # noqa: E402
import debian  # noqa: E402
import linkmap  # noqa: E402
import spdx  # noqa: E402
import texts  # noqa: E402
from errors import SbomError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LICENCE_TABLE = os.path.join(HERE, "licences.toml")
# Without SOURCE_DATE_EPOCH or a commit: 2000-01-01T00:00:00Z, so that the date is still the same
# from one build to the next.
FALLBACK_EPOCH = 946684800
ELF_MAGIC = b"\x7fELF"
DOCUMENT_FILES = ("brindle.spdx.json", "BUILD-INFO.txt", "THIRD-PARTY-NOTICES.txt")
# What the documents are made from, kept in the output folder for the packaging runs.
MODEL_FILE = "model.json"


def sha_digests(path):
    sha1 = hashlib.sha1()
    sha256 = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.hexdigest(), sha256.hexdigest()


def git(source_dir, *arguments):
    try:
        done = subprocess.run(["git", "-C", source_dir, *arguments], capture_output=True, text=True,
                              env=compiler.TOOL_ENVIRONMENT, check=False)
    except OSError:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def source_state(source_dir, inputs):
    """The commit, whether the working tree differs from it, SOURCE_DATE_EPOCH and where it came from:
    the environment, else the time the build took (which also stamps its programs), else the commit."""
    commit = git(source_dir, "rev-parse", "HEAD")
    changed = git(source_dir, "status", "--porcelain", "--untracked-files=no") if commit else None
    from_environment = os.environ.get("SOURCE_DATE_EPOCH")
    if from_environment is not None:
        if not re.fullmatch(r"[0-9]+", from_environment):
            raise SbomError(f"SOURCE_DATE_EPOCH must be a number of seconds, not {from_environment!r}")
        epoch, origin = int(from_environment), "from the environment"
    elif "source_date_epoch" in inputs:
        epoch, origin = int(inputs["source_date_epoch"]), inputs["source_date_epoch_origin"]
    elif commit and (commit_time := git(source_dir, "log", "-1", "--format=%ct")):
        epoch, origin = int(commit_time), "the time of the commit (not set in the environment)"
    else:
        epoch, origin = FALLBACK_EPOCH, "a fixed date (not set, and no commit to take it from)"
    return {"commit": commit, "changed": bool(changed), "epoch": epoch, "epoch_origin": origin}


def inputs_key(inputs_path, inputs, state, licence_table):
    """A digest of everything the outputs are made from."""
    key = hashlib.sha256()
    paths = [inputs_path, licence_table, os.path.join(inputs["build_dir"], "compile_commands.json"),
             "/var/lib/dpkg/status"]
    for folder, _, names in sorted(os.walk(HERE)):
        paths += [os.path.join(folder, name) for name in sorted(names) if not name.endswith(".pyc")]
    for binary in inputs["binaries"]:
        paths += [binary["file"], binary["link_map"]]
    for path in paths:
        key.update(path.encode() + b"\0")
        key.update(sha_digests(path)[1].encode() if os.path.exists(path) else b"absent")
    key.update(json.dumps(state, sort_keys=True).encode())
    return key.hexdigest()


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as existing:
            if existing.read() == data:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as output:
        output.write(data)
    os.replace(path + ".tmp", path)


def inside(path, folders):
    return any(path == folder or path.startswith(folder.rstrip("/") + "/") for folder in folders)


class ProgramAnalysis:
    """One program of the build: its checksums as the package carries it and what the build put in it."""

    def __init__(self, binary, inputs, commands):
        self.name = binary["package_name"]
        self.binary = binary
        work = os.path.join(inputs["output_dir"], "programs")
        os.makedirs(work, exist_ok=True)
        self.shipped = binary["file"]
        self.strip_command = ""
        if binary["strip"]:
            # As `cmake --install --strip` and CPack do it: CMAKE_STRIP on the file, with no options.
            self.shipped = os.path.join(work, self.name)
            shutil.copyfile(binary["file"], self.shipped)
            compiler.run([inputs["tools"]["strip"], self.shipped], f"stripping a copy of {self.name}")
            self.strip_command = f"{inputs['tools']['strip']} {self.name}"
        self.sha1, self.sha256 = sha_digests(self.shipped)
        self.link = linkmap.read(binary["link_map"], inputs["build_dir"])
        self.own_folders = [inputs["build_dir"], inputs["source_dir"],
                            os.path.realpath(inputs["build_dir"]), os.path.realpath(inputs["source_dir"])]
        self.own_commands = self._own_compile_commands(commands)

    def _own_compile_commands(self, commands):
        """The compile commands of the build tree's objects that the linker put into the program."""
        objects = set(self.binary["objects"])
        archives = {archive["file"]: {os.path.basename(path): path for path in archive["objects"]}
                    for archive in self.binary["archives"]}
        linked = [path for path in self.link.objects if inside(path, self.own_folders)]
        undescribed = [path for path in linked if path not in objects]
        for archive, member in self.link.archive_members:
            if not inside(archive, self.own_folders):
                continue
            if archive not in archives or member not in archives[archive]:
                undescribed.append(f"{archive}({member})")
            else:
                linked.append(archives[archive][member])
        if undescribed:
            raise SbomError(f"the link map of {self.name} has objects of the build tree that sbom.cmake does not "
                            f"describe (a library added to the program?): {', '.join(sorted(undescribed))}")
        # Resource scripts hold the program's own version data and manifest, not code of a component.
        own = [commands[path] for path in sorted(set(linked)) if path in commands
               and not commands[path].source.endswith(".rc")]
        if not own:
            raise SbomError(f"no compile command in compile_commands.json for the objects of {self.name}")
        return own

    def uses(self, included, tools):
        """Every file outside the source and build folders that the program's build read or loaded."""
        found = [components.Use(self.name, components.HEADER, path) for path in included
                 if not inside(path, self.own_folders)]
        found += [components.Use(self.name, components.OBJECT, path) for path in self.link.objects
                  if not inside(path, self.own_folders)]
        found += [components.Use(self.name, components.ARCHIVE, archive, member)
                  for archive, member in self.link.archive_members if not inside(archive, self.own_folders)]
        found += self._shared_libraries(tools)
        return found

    def dynamic_entries(self, tools):
        """The shared libraries (ELF NEEDED) or DLLs (PE imports) the shipped program names."""
        dump = compiler.run([tools["objdump"], "-p", self.shipped], f"reading the imports of {self.name}")
        return sorted(set(re.findall(r"^\s*NEEDED\s+(\S+)", dump, re.M)) |
                      set(re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)))

    def is_elf(self):
        with open(self.shipped, "rb") as program:
            return program.read(4) == ELF_MAGIC

    def _shared_libraries(self, tools):
        if not self.is_elf():
            return []
        by_soname = {}
        for path in self.link.shared_libraries:
            with open(path, "rb") as library:
                if library.read(4) != ELF_MAGIC:
                    continue  # a linker script, which names the libraries that follow it in the map
            dump = compiler.run([tools["objdump"], "-p", path], f"reading the soname of {path}")
            soname = re.search(r"^\s*SONAME\s+(\S+)", dump, re.M)
            if soname:
                by_soname.setdefault(soname.group(1), os.path.realpath(path))
        found = []
        for needed in self.dynamic_entries(tools):
            if needed not in by_soname:
                raise SbomError(f"{self.name} needs {needed}, which its link map does not show the linker loading")
            found.append(components.Use(self.name, components.SHARED_LIBRARY, by_soname[needed], needed))
        return found


def owned(uses):
    owners = debian.owners({use.path for use in uses})
    strays = sorted({use.path for use in uses if use.path not in owners})
    if strays:
        raise SbomError("these files the build used come from no Debian package, so the bill of materials cannot say "
                        "what they are or their licence:\n  " + "\n  ".join(strays[:20]))
    return owners


def upstream_versions(found, command):
    """Each component's upstream version, read with the preprocessor where the table says how."""
    cache = {}
    for component in found:
        probe = component.entry.get("upstream_version")
        if probe:
            key = (probe.get("header", ""), tuple(probe["parts"]))
            if key not in cache:
                cache[key] = compiler.upstream_version(command, *key)
            component.upstream_version = cache[key]


def notice_texts(component):
    """The copyright notices and licence texts of a component: (where from, text) pairs."""
    entry = component.entry
    found = []
    for package in sorted(component.packages):
        path = debian.copyright_file(package)
        text = debian.read_text(path, f"the copyright file of {package}")
        if entry.get("copyright_files"):
            text = debian.copyright_paragraphs(text, entry["copyright_files"], path)
            origin = f"from {path}, the paragraphs for {', '.join(entry['copyright_files'])}"
        else:
            origin = f"from {path}"
        if all(text != earlier for _, earlier in found):
            found.append((origin, text))
    for name in entry.get("common_licenses", []):
        path = f"/usr/share/common-licenses/{name}"
        found.append((f"from {path}", debian.read_text(path, "the licence text")))
    for name in entry.get("texts", []):
        text_name = os.path.splitext(os.path.basename(name))[0]
        found.append((f"the {text_name} text", debian.read_text(os.path.join(HERE, name), "the licence text")))
    return found


def link_command(inputs, binary):
    """The command that linked the program, as the build tree's Ninja file has it."""
    tools = inputs["tools"]
    if "Ninja" not in tools["generator"]:
        return f"(only the Ninja generator's build says it; this tree's is {tools['generator']})"
    target = os.path.relpath(binary["file"], inputs["build_dir"])
    commands = compiler.run([tools["make_program"], "-C", inputs["build_dir"], "-t", "commands", target],
                            f"reading the link command of {target}").splitlines()
    command = commands[-1] if commands else ""
    command = re.sub(r"^: && ", "", command)
    return re.sub(r" && :$", "", command)


def analyse(inputs, state, licence_table):
    """Everything the documents are made from, as JSON data (the model that staging renders again)."""
    try:
        with open(licence_table, "rb") as table_file:
            table = tomllib.load(table_file)
    except (OSError, tomllib.TOMLDecodeError) as error:
        raise SbomError(f"cannot read the licence table {licence_table}: {error}") from error
    components.check_table(table)
    commands = compiler.read_compile_commands(os.path.join(inputs["build_dir"], "compile_commands.json"))
    tools = inputs["tools"]
    programs = {binary["package_name"]: ProgramAnalysis(binary, inputs, commands) for binary in inputs["binaries"]}
    jobs = min(8, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(programs)) as pool:
        included = dict(zip(programs, pool.map(lambda program: compiler.included_files(program.own_commands, jobs),
                                               programs.values())))
    uses = sorted((use for name, program in programs.items() for use in program.uses(included[name], tools)),
                  key=lambda use: (use.program, use.kind, use.path, use.detail))
    owners = owned(uses)
    infos = debian.package_info({package for package, _ in owners.values()})
    all_components = components.group(uses, owners, infos, table, licence_table)
    first_program = programs[inputs["binaries"][0]["package_name"]]
    upstream_versions(all_components, first_program.own_commands[0])

    folders = {"build": [inputs["build_dir"], os.path.realpath(inputs["build_dir"])],
               "source": [inputs["source_dir"], os.path.realpath(inputs["source_dir"])]}
    program_models = {}
    for name, program in programs.items():
        program_models[name] = {
            "sha1": program.sha1,
            "sha256": program.sha256,
            "comment": program.binary["comment"],
            "windows_imports": [] if program.is_elf() else program.dynamic_entries(tools),
            "strip": texts.relative_paths(program.strip_command, folders),
            "compile": [(texts.relative_paths(command.source, folders),
                         texts.relative_paths(" ".join(command.arguments), folders))
                        for command in program.own_commands],
            "link": texts.relative_paths(link_command(inputs, program.binary), folders),
        }
    distribution = debian.os_release()
    linker = compiler.run([tools["cxx_compiler"], "-print-prog-name=ld"], "finding the linker").strip()
    facts = [
        ("Version", inputs["version"]),
        ("Commit", (state["commit"] or "unknown (not a git checkout)") +
         (" with local changes" if state["changed"] else "")),
        ("SOURCE_DATE_EPOCH", f"{state['epoch']} ({spdx.created_time(state['epoch'])}, {state['epoch_origin']})"),
        ("Build type", tools["build_type"]),
        ("CMake", f"{tools['cmake_version']} ({tools['generator']})"),
        ("Compiler", compiler.first_line([tools["cxx_compiler"], "--version"], "the compiler's version")),
        ("Linker", compiler.first_line([linker, "--version"], "the linker's version")),
        ("Strip", compiler.first_line([tools["strip"], "--version"], "strip's version")),
        ("System", f"{distribution[2]} {distribution[1]}".strip()),
    ]
    return {
        "project": inputs["project"],
        "version": inputs["version"],
        "epoch": state["epoch"],
        "distribution": distribution,
        "components": [components.as_data(component) for component in all_components],
        "notices": {component.name: notice_texts(component) for component in all_components},
        "facts": [(label, texts.relative_paths(value, folders)) for label, value in facts],
        "flags": {name: texts.relative_paths(value, folders) for name, value in inputs["flags"].items()},
        "programs": program_models,
        "documents": inputs["documents"],
    }


def render(model, document, digests):
    """The three files of a document (name -> bytes); digests: program -> (sha1, sha256) as shipped."""
    chosen = document["programs"]
    all_components = [components.from_data(data) for data in model["components"]]
    shown = [_restricted(component, chosen) for component in all_components
             if set(component.programs()) & set(chosen)]
    files = [spdx.ProgramFile(name, *digests[name], model["programs"][name]["comment"]) for name in chosen]
    bill = spdx.document(document["name"], model["project"], document["comment"], files, shown, model["epoch"],
                         spdx.Distribution(*model["distribution"]), f"brindle-sbom-{model['version']}")
    imported = {name: model["programs"][name]["windows_imports"] for name in chosen
                if model["programs"][name]["windows_imports"]}
    notice = texts.notices(document["name"], shown, model["notices"], imported)
    program_facts = [{**model["programs"][name], "name": name, "sha256": digests[name][1]} for name in chosen]
    info = texts.build_info(document["name"], model["facts"], model["flags"], shown, program_facts)
    windows = document["windows_text"]
    return {"brindle.spdx.json": bill.encode("utf-8"),
            "THIRD-PARTY-NOTICES.txt": texts.package_form(notice, windows),
            "BUILD-INFO.txt": texts.package_form(info, windows)}


def read_inputs(path):
    with open(path, encoding="utf-8") as inputs_file:
        inputs = json.load(inputs_file)
    for binary in inputs["binaries"]:
        # CMake gives a target's objects as a list, separated by semicolons.
        binary["objects"] = _paths(binary["objects"])
        for archive in binary["archives"]:
            archive["objects"] = _paths(archive["objects"])
    return inputs


def build(inputs_path, output_dir, licence_table):
    """The build step: the documents of every package in the build tree, from a new analysis when an
    input changed."""
    inputs = read_inputs(inputs_path)
    if output_dir:
        inputs["output_dir"] = os.path.abspath(output_dir)
    output_dir = inputs["output_dir"]
    state = source_state(inputs["source_dir"], inputs)
    key = inputs_key(inputs_path, inputs, state, licence_table)
    key_file = os.path.join(output_dir, "inputs.sha256")
    outputs = [os.path.join(output_dir, document["folder"], name) for document in inputs["documents"]
               for name in DOCUMENT_FILES] + [os.path.join(output_dir, MODEL_FILE)]
    if os.path.exists(key_file) and all(map(os.path.exists, outputs)):
        with open(key_file, encoding="ascii") as previous:
            if previous.read().strip() == key:
                return
    model = analyse(inputs, state, licence_table)
    write_if_changed(os.path.join(output_dir, MODEL_FILE),
                     (json.dumps(model, indent=1, sort_keys=True, ensure_ascii=False) + "\n").encode("utf-8"))
    digests = {name: (program["sha1"], program["sha256"]) for name, program in model["programs"].items()}
    for document in inputs["documents"]:
        for name, data in render(model, document, digests).items():
            write_if_changed(os.path.join(output_dir, document["folder"], name), data)
    write_if_changed(key_file, (key + "\n").encode("ascii"))


def stage(inputs_path, folder, directory):
    """Packaging: the documents of one package written into its staging directory, with the checksums
    of the programs staged there (a staged program is stripped again, and strip may change bytes such
    as a PE time stamp)."""
    inputs = read_inputs(inputs_path)
    model_path = os.path.join(inputs["output_dir"], MODEL_FILE)
    try:
        with open(model_path, encoding="utf-8") as model_file:
            model = json.load(model_file)
    except OSError as error:
        raise SbomError(f"cannot read {model_path}: build the tree first ({error.strerror})") from error
    document = next((document for document in model["documents"] if document["folder"] == folder), None)
    if document is None:
        raise SbomError(f"this tree makes no document {folder!r}")
    digests = {}
    for name in document["programs"]:
        staged = os.path.join(directory, name)
        program = model["programs"][name]
        digests[name] = sha_digests(staged) if os.path.exists(staged) else (program["sha1"], program["sha256"])
    for name, data in render(model, document, digests).items():
        write_if_changed(os.path.join(directory, name), data)


def main(arguments):
    parser = argparse.ArgumentParser(description="The bill of materials, build information and third-party notices "
                                                 "of the packages of a build tree.")
    parser.add_argument("inputs", help="the inputs.json that sbom.cmake writes")
    parser.add_argument("--stage", nargs=2, metavar=("DOCUMENT", "DIRECTORY"),
                        help="write one package's files into its staging directory")
    parser.add_argument("--output", help="the folder for the files, in place of the tree's own")
    parser.add_argument("--licences", default=LICENCE_TABLE, help="the licence table, in place of licences.toml")
    options = parser.parse_args(arguments[1:])
    if options.stage:
        stage(options.inputs, *options.stage)
    else:
        build(options.inputs, options.output, options.licences)
    return 0


def _paths(cmake_list):
    return [os.path.normpath(path) for path in cmake_list.split(";") if path]


def _restricted(component, programs):
    """The component as far as the given programs use it."""
    uses = [use for use in component.uses if use.program in programs]
    packages = {package: info for package, info in component.packages.items()
                if any(use.package == package for use in uses)}
    return components.Component(component.name, component.source, component.entry, packages, uses,
                                component.upstream_version)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except SbomError as error:
        print(f"brindle bill of materials: {error}", file=sys.stderr)
        sys.exit(1)
