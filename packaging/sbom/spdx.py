"""The SPDX 2.3 document (JSON) of one package: the program files it describes, with their checksums,
and the components they use, each with its version, licence, supplier, origin and how it is linked.
Every list is sorted and nothing depends on the machine's locale, so one build gives one text."""

import dataclasses
import hashlib
import json
import re
import time
import urllib.parse
import uuid

DOCUMENT_ID = "SPDXRef-DOCUMENT"


@dataclasses.dataclass(frozen=True)
class ProgramFile:
    file_name: str  # as the package carries it, beside the bill
    sha1: str
    sha256: str
    comment: str


@dataclasses.dataclass(frozen=True)
class Distribution:
    id: str  # os-release ID, the purl namespace
    version_id: str
    name: str


def _spdx_id(kind, name):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def _quoted(text):
    return urllib.parse.quote(text, safe="")


def _purl(distribution, package, version, architecture):
    qualifiers = f"arch={architecture}"
    if distribution.version_id:
        qualifiers += f"&distro={distribution.id}-{distribution.version_id}"
    return f"pkg:deb/{distribution.id}/{_quoted(package)}@{_quoted(version)}?{qualifiers}"


def _verification_code(files):
    """SPDX's package verification code: the SHA1 of the files' sorted SHA1s."""
    return hashlib.sha1("".join(sorted(file.sha1 for file in files)).encode("ascii")).hexdigest()


def namespace(document_name, files):
    """A URI of this document alone: from its name (which holds the version) and the programs' checksums."""
    key = " ".join([document_name] + [file.sha256 for file in files])
    return f"https://spdx.org/spdxdocs/{document_name}-{uuid.uuid5(uuid.NAMESPACE_URL, key)}"


def created_time(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def _component_package(component, distribution):
    infos = sorted(component.packages.values(), key=lambda info: info.name)
    source_version = infos[0].source_version
    references = {_purl(distribution, info.name, info.version, info.architecture) for info in infos}
    references.add(_purl(distribution, component.source, source_version, "source"))
    package = {
        "SPDXID": _spdx_id("Package", component.name),
        "name": component.name,
        "versionInfo": component.version(),
        "supplier": f"Organization: {distribution.name}",
        "downloadLocation": (f"https://snapshot.debian.org/package/{_quoted(component.source)}/"
                             f"{_quoted(source_version)}/" if distribution.id == "debian" else "NOASSERTION"),
        "filesAnalyzed": False,
        "licenseConcluded": component.entry["license"],
        "licenseDeclared": component.entry["license"],
        "copyrightText": "NOASSERTION",
        "sourceInfo": (f"built from the {distribution.name} source package {component.source} {source_version}; "
                       "binary packages: " + ", ".join(f"{info.name} {info.version} ({info.architecture})"
                                                       for info in infos)),
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": purl}
                         for purl in sorted(references)],
        "primaryPackagePurpose": "LIBRARY",
    }
    homepages = sorted({info.homepage for info in infos if info.homepage})
    if homepages:
        package["homepage"] = homepages[0]
    if component.entry.get("license_comment"):
        package["licenseComments"] = component.entry["license_comment"]
    if component.upstream_version:
        package["comment"] = (f"upstream version {component.upstream_version}, as its headers or the compiler's "
                              "own macros give it")
    return package


def document(document_name, project, package_comment, files, components, created_epoch, distribution, tool):
    """The document as its JSON text. project: name, version and supplier of the described package;
    files: the ProgramFiles it holds; components: those the files use (components.Component)."""
    project_id = _spdx_id("Package", project["name"])
    file_ids = {file.file_name: _spdx_id("File", file.file_name) for file in files}
    relationships = [(DOCUMENT_ID, "DESCRIBES", project_id, None)]
    relationships += [(project_id, "CONTAINS", file_ids[file.file_name], None) for file in files]
    for component in components:
        for program in component.programs():
            for link_type in sorted(component.link_types(program)):
                relationships.append((file_ids[program], link_type, _spdx_id("Package", component.name),
                                      component.evidence(program, link_type)))
    packages = [{
        "SPDXID": project_id,
        "name": project["name"],
        "versionInfo": project["version"],
        "supplier": f"Organization: {project['supplier']}",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": _verification_code(files)},
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "comment": package_comment,
    }] + [_component_package(component, distribution) for component in components]
    spdx_files = [{
        "SPDXID": file_ids[file.file_name],
        "fileName": "./" + file.file_name,
        "checksums": [{"algorithm": "SHA1", "checksumValue": file.sha1},
                      {"algorithm": "SHA256", "checksumValue": file.sha256}],
        "fileTypes": ["APPLICATION", "BINARY"],
        "licenseConcluded": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "comment": file.comment,
    } for file in files]
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": DOCUMENT_ID,
        "name": document_name,
        "documentNamespace": namespace(document_name, files),
        "creationInfo": {"created": created_time(created_epoch),
                         "creators": [f"Organization: {project['supplier']}", f"Tool: {tool}"]},
        "packages": sorted(packages, key=lambda package: package["SPDXID"]),
        "files": sorted(spdx_files, key=lambda file: file["SPDXID"]),
        "relationships": [
            {"spdxElementId": element, "relationshipType": kind, "relatedSpdxElement": related,
             **({"comment": comment} if comment else {})}
            for element, kind, related, comment in sorted(relationships, key=lambda r: r[:3])],
    }
    return json.dumps(spdx, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
