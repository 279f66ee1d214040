"""The two texts beside the bill of materials: THIRD-PARTY-NOTICES.txt (each component's notices and
licence texts, from the same components as the bill) and BUILD-INFO.txt (the tools, versions and
flags of the build, with no absolute path of the build or source folder), and the form each takes
in a package."""

from components import DYNAMIC_LINK, STATIC_LINK

_RULE = "=" * 78
_THIN_RULE = "-" * 78
_UTF8_BYTE_ORDER_MARK = "\ufeff"


def package_form(text, windows):
    """The bytes of a text file as the package carries it: on Windows UTF-8 with a byte order mark and
    CRLF line ends, as Notepad wants them; elsewhere UTF-8 and LF."""
    if windows:
        text = _UTF8_BYTE_ORDER_MARK + text.replace("\n", "\r\n")
    return text.encode("utf-8")


def _version_line(component):
    upstream = f" (upstream {component.upstream_version})" if component.upstream_version else ""
    return component.version() + upstream


def _uses_line(component, program):
    said = [component.evidence(program, link_type) for link_type in sorted(component.link_types(program), reverse=True)]
    return f"Used by {program}: " + "; ".join(said)


def notices(title, components, notice_texts, imported_dlls):
    """notice_texts: component name -> [(where the text is from, text)]; imported_dlls: program -> the
    DLL names it imports (Windows programs only)."""
    dynamic = [component for component in components
               if any(DYNAMIC_LINK in component.link_types(program) for program in component.programs())]
    built_in = [component for component in components
                if any(STATIC_LINK in component.link_types(program) for program in component.programs())]
    lines = [
        f"Third-party software in {title}",
        "",
        "The programs of this package are built with the components below, the same ones that its bill of",
        "materials (brindle.spdx.json) lists. Each section gives a component's version and licence, how",
        "the programs use it, and the copyright notices and licence texts that come with it, as the",
        "Debian packages it was built from carry them.",
        "",
        "Linked dynamically, and so not in this package (the system provides them):",
    ]
    for component in dynamic:
        for program in component.programs():
            if DYNAMIC_LINK in component.link_types(program):
                lines.append(f"  {component.name} {component.version()}: {program} "
                             f"{component.evidence(program, DYNAMIC_LINK)}")
    if not dynamic:
        lines.append("  none of them.")
    for program, dlls in sorted(imported_dlls.items()):
        lines.append(f"  {program} loads only DLLs of Windows itself: {', '.join(dlls)}.")
    lines += ["", "Compiled or linked into the programs:"]
    lines += [f"  {component.name} {component.version()}: {', '.join(component.programs())}"
              for component in built_in]
    for component in components:
        sources = ", ".join(f"{info.name} {info.version}" for _, info in sorted(component.packages.items()))
        lines += [
            "",
            _RULE,
            f"Component: {component.name}",
            f"Version: {_version_line(component)}",
            f"Licence: {component.entry['license']}",
        ]
        if component.entry.get("license_comment"):
            lines.append(f"Licence note: {component.entry['license_comment']}")
        lines += [_uses_line(component, program) for program in component.programs()]
        lines += [f"Debian packages: {sources} (source package {component.source})", _THIN_RULE]
        for origin, text in notice_texts[component.name]:
            lines += ["", f"[{origin}]", "", text.rstrip("\n")]
    return "\n".join(lines) + "\n"


def relative_paths(text, folders):
    """text with each folder (name -> path) written as <name>, longest paths first."""
    for path, name in sorted(((path, name) for name, paths in folders.items() for path in paths),
                             key=lambda item: -len(item[0])):
        text = text.replace(path, f"<{name}>")
    return text


def build_info(title, facts, flags, components, programs):
    """facts: (label, value) pairs; flags: CMake variable -> value; programs: dicts with name, sha256,
    strip, compile (source, command) pairs and link command, paths already relative."""
    width = max(len(label) for label, _ in facts) + 2
    lines = [f"Build information for {title}",
             "<source> stands for the source folder and <build> for the build folder.", ""]
    lines += [f"{label + ':':<{width}}{value}" for label, value in facts]
    lines += ["", "Flags of the build type and the tree (CMake variables):"]
    lines += [f"  {name} = {value}" for name, value in sorted(flags.items())]
    lines += ["", "Components (Debian packages; the bill of materials has the details):"]
    for component in components:
        packages = ", ".join(f"{info.name} {info.version}" for _, info in sorted(component.packages.items()))
        lines.append(f"  {component.name} {_version_line(component)}: {packages}")
    for program in programs:
        lines += ["", f"{program['name']}, as the package carries it: sha256 {program['sha256']}"]
        if program["strip"]:
            lines.append(f"  stripped after the link with: {program['strip']}")
        for source, command in program["compile"]:
            lines += [f"  compiled {source}:", f"    {command}"]
        lines += ["  linked:", f"    {program['link']}"]
    return "\n".join(lines) + "\n"
