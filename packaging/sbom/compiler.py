"""The compiler's side of the bill of materials: the headers the program's objects included (the
compiler's own dependency output, -M, for each object's command in compile_commands.json), the
upstream versions that headers state, and the first line of a tool's --version."""

import ast
import concurrent.futures
import dataclasses
import json
import operator
import os
import re
import shlex
import subprocess

from errors import SbomError

# The tools speak English and sort as C does, whatever the builder's locale.
TOOL_ENVIRONMENT = {**os.environ, "LC_ALL": "C"}


@dataclasses.dataclass(frozen=True)
class CompileCommand:
    directory: str
    arguments: tuple
    source: str
    output: str  # absolute path of the object


def run(argv, what, cwd=None, input_text=None):
    """The standard output of argv, which must succeed."""
    try:
        done = subprocess.run(argv, cwd=cwd, input=input_text, capture_output=True, text=True, encoding="utf-8",
                              errors="replace", env=TOOL_ENVIRONMENT, check=False)
    except OSError as error:
        raise SbomError(f"{what}: cannot run {argv[0]}: {error.strerror}") from error
    if done.returncode != 0:
        raise SbomError(f"{what} failed (status {done.returncode}): {shlex.join(argv)}\n{done.stderr.strip()}")
    return done.stdout


def first_line(argv, what):
    lines = run(argv, what).splitlines()
    return lines[0].strip() if lines else ""


def read_compile_commands(path):
    """The compile commands of a build tree by their objects' absolute paths."""
    try:
        with open(path, encoding="utf-8") as commands_file:
            entries = json.load(commands_file)
    except (OSError, ValueError) as error:
        raise SbomError(f"cannot read {path}: {error}") from error
    commands = {}
    for entry in entries:
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" not in arguments:
            continue
        output = os.path.normpath(os.path.join(entry["directory"], arguments[arguments.index("-o") + 1]))
        commands[output] = CompileCommand(entry["directory"], tuple(arguments), entry["file"], output)
    return commands


def _without_output(command):
    arguments = list(command.arguments)
    at = arguments.index("-o")
    del arguments[at:at + 2]
    return arguments


def _dependencies(command):
    text = run(_without_output(command) + ["-M"], f"listing the headers of {command.source}", cwd=command.directory)
    # Make syntax: "object: source header ...", lines continued with a backslash, spaces escaped.
    words = [word.replace("\\ ", " ") for word in re.findall(r"(?:\\ |[^\s\\]|\\(?!\n))+", text)]
    if not words or not words[0].endswith(":"):
        raise SbomError(f"unexpected dependency output for {command.source}: {text[:200]}")
    return {os.path.normpath(os.path.join(command.directory, word)) for word in words[1:]}


def included_files(commands, jobs):
    """Every file the commands' translation units read: their sources and the headers they include."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        found = set()
        for files in pool.map(_dependencies, commands):
            found |= files
    return found


_OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.floordiv,
              ast.Mod: operator.mod, ast.LShift: operator.lshift, ast.RShift: operator.rshift,
              ast.BitAnd: operator.and_, ast.BitOr: operator.or_}


def _integer_value(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, int):
        return node.value
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        return _OPERATORS[type(node.op)](_integer_value(node.left), _integer_value(node.right))
    raise ValueError("not an integer constant expression")


def constant_value(text):
    """The value of a preprocessed constant: string literals joined, or an integer expression."""
    text = text.strip()
    if re.fullmatch(r'("(?:[^"\\]|\\.)*"\s*)+', text):
        return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))
    try:
        integer_text = re.sub(r"\b(0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]+\b", r"\1", text)
        return str(_integer_value(ast.parse(integer_text, mode="eval").body))
    except (SyntaxError, ValueError, ZeroDivisionError) as error:
        raise SbomError(f"not a constant: {text!r}") from error


def upstream_version(command, header, parts):
    """The parts, each a constant expression the preprocessor expands after including header (none:
    the compiler's own macros), joined with ".", with the include paths and macros of command."""
    lines = [f"#include <{header}>"] if header else []
    lines += [f"brindle_version_part_{index} {part}" for index, part in enumerate(parts)]
    arguments = [argument for argument in _without_output(command) if argument not in ("-c", command.source)]
    text = run(arguments + ["-E", "-P", "-x", "c++", "-"], f"reading the version in {header or 'the compiler'}",
               cwd=command.directory, input_text="\n".join(lines) + "\n")
    values = {}
    for line in text.splitlines():
        part = re.match(r"brindle_version_part_([0-9]+) (.*)$", line)
        if part:
            values[int(part.group(1))] = constant_value(part.group(2))
    if sorted(values) != list(range(len(parts))):
        raise SbomError(f"the preprocessor did not expand {parts} after {header or 'nothing'}")
    return ".".join(values[index] for index in range(len(parts)))
