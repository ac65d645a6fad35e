#!/usr/bin/env python3
"""The man pages against the programs.

Reads each page's scdoc source and checks:
- options: quillet's OPTIONS entries are exactly the options of its parser
  (`option_probe`, which walks quillet's `option_table` through the real
  readers), each delay with the default the parser gives it and each chord the
  page names accepted by the parser; vistrel's are exactly those of its help;
- messages: every message the page lists is one the program can write, and
  every message the program can write is listed. The program's messages are
  found in its sources at the places that write to the user (see
  `quillet_messages` and `vistrel_messages`); each literal piece of them must
  also be in the built binary, so the scan reads code that is compiled in;
- the built pages render without a warning from groff.

Usage: man_pages_test.py PAGE_SOURCE_DIR BUILT_PAGE_DIR QUILLET_SRC VISTREL_SRC
                         QUILLET VISTREL OPTION_PROBE
"""

import pathlib
import re
import subprocess
import sys

WILD = object()  # a value the program fills in


class Failures(list):
    def check(self, condition, what):
        if not condition:
            self.append(what)


# -- C++ sources ------------------------------------------------------------

def strip_comments(text):
    """The source with comments blanked out; string and character literals kept."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def decode_literal(body):
    out = []
    i = 0
    while i < len(body):
        if body[i] == "\\":
            nxt = body[i + 1]
            if nxt == "u":
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
            if nxt == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append(ESCAPES.get(nxt, nxt))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


LITERALS = re.compile(r'^(?:\s*"((?:[^"\\]|\\.)*)")+\s*$', re.S)
ONE_LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"', re.S)


def operand_value(text):
    """A string for one or more adjacent string literals (or a line-ending
    operand), else WILD."""
    stripped = text.strip()
    if stripped in ("std::endl", "'\\n'"):
        return "\n"
    if stripped == "std::flush":
        return ""
    if LITERALS.match(stripped):
        return "".join(decode_literal(m.group(1)) for m in ONE_LITERAL.finditer(stripped))
    return WILD


def read_expression(text, start, operators):
    """The top-level operands of the expression at `start`, split at the
    given binary operators; ends at a top-level ",", ";" or unbalanced
    closing bracket."""
    operands = []
    depth = 0
    i = start
    piece_start = start
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and c in ",;":
            break
        elif depth == 0:
            matched = next((op for op in operators if text.startswith(op, i)), None)
            # "+" of "++" or "+=" and "<<" of "<<=" are not the operators.
            if matched and text[i + len(matched):i + len(matched) + 1] not in ("+", "=", "<"):
                operands.append(text[piece_start:i])
                i += len(matched)
                piece_start = i
                continue
        i += 1
    operands.append(text[piece_start:i])
    return operands


def template_of(operands, style=None):
    """Pieces (strings and WILD) of an expression, with printf or fmt
    placeholders turned into WILD."""
    pieces = []
    for operand in operands:
        value = operand_value(operand)
        if value is WILD or style is None:
            pieces.append(value)
            continue
        pattern = r"%[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?[a-zA-Z]" if style == "printf" else r"\{[^{}]*\}"
        parts = re.split(pattern, value)
        for k, part in enumerate(parts):
            if k:
                pieces.append(WILD)
            pieces.append(part)
    return pieces


def lines_of(pieces):
    """Splits a template at line feeds; drops empty lines and those without
    any literal text."""
    lines = [[]]
    for piece in pieces:
        if piece is WILD:
            if not lines[-1] or lines[-1][-1] is not WILD:
                lines[-1].append(WILD)
            continue
        for k, part in enumerate(piece.split("\n")):
            if k:
                lines.append([])
            if part:
                if lines[-1] and lines[-1][-1] is not WILD:
                    lines[-1][-1] += part
                else:
                    lines[-1].append(part)
    return [tuple(line) for line in lines if any(p is not WILD and p.strip() for p in line)]


def strip_prefix(line, prefix):
    if line and line[0] is not WILD and line[0].startswith(prefix):
        rest = line[0][len(prefix):]
        return ((rest,) if rest else ()) + line[1:]
    return None


def function_bodies(text, name):
    bodies = []
    for m in re.finditer(r"\b" + name + r"\s*\([^;{]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{", text):
        depth = 1
        i = m.end()
        while depth and i < len(text):
            if text[i] in "\"'":
                j = i + 1
                while text[j] != text[i]:
                    j += 2 if text[j] == "\\" else 1
                i = j
            elif text[i] == "{":
                depth += 1
            elif text[i] == "}":
                depth -= 1
            i += 1
        bodies.append(text[m.end():i - 1])
    return bodies


def sources(root):
    return {path: strip_comments(path.read_text()) for path in sorted(root.rglob("*.[ch]pp"))}


class Message:
    def __init__(self, line, where):
        self.line = line
        self.where = where

    def __str__(self):
        return "".join("…" if p is WILD else p for p in self.line)


def quillet_messages(root, failures):
    """What quillet writes for the user to see: lines to standard error that
    start with "quillet: " (the prefix dropped; write_user_message writes
    that prefix), the texts of its error
    window (kMessage… constants), error-level log records (written by
    default), the picker's status texts (status_text, decrypt_error_text,
    and for the items of an entry item_error_text and item_status_text) and
    what it says when there is no store (store_problem_text)."""
    found = []
    literal_pieces = set()
    function_found = {"status_text": False, "decrypt_error_text": False, "item_error_text": False,
                      "item_status_text": False, "store_problem_text": False}
    for path, text in sources(root).items():
        def add(pieces, prefix=None):
            for line in lines_of(pieces):
                if prefix is not None:
                    line = strip_prefix(line, prefix)
                    if line is None:
                        continue
                if any(p is not WILD and p.strip() for p in line):
                    found.append(Message(line, path.name))
                    literal_pieces.update(p for p in line if p is not WILD)

        for m in re.finditer(r"\b(f?printf|fputs)\s*\(", text):
            operands_at = m.end()
            if m.group(1) == "fprintf":
                operands_at += len(read_expression(text, m.end(), [])[0]) + 1
            add(template_of(read_expression(text, operands_at, []), "printf"), "quillet: ")
        # write_user_message(TEXT[, stream]) writes "quillet: " + TEXT.
        for m in re.finditer(r"\bwrite_user_message\s*\(", text):
            if re.match(r"[^;{]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{", text[m.end():]):
                continue  # its own definition
            add(template_of(read_expression(text, m.end(), ["+"])))
        for m in re.finditer(r"\bkMessage\w*\s*=", text):
            add(template_of(read_expression(text, m.end(), ["+"])))
        for m in re.finditer(r"->\s*error\s*\(", text):
            add(template_of(read_expression(text, m.end(), []), "fmt"))
        for name in function_found:
            for body in function_bodies(text, name):
                function_found[name] = True
                for r in re.finditer(r"\breturn\b", body):
                    add(template_of(read_expression(body, r.end(), ["+"])))
    for name, seen in function_found.items():
        failures.check(seen, f"quillet: no definition of {name} found in {root}")
    return found, literal_pieces


def vistrel_messages(root, failures):
    """What vistrel writes to standard error: `print_line` and `<<` onto
    std::cerr or the `err` stream, warnings built as strings, and every
    Error as "Error: " with its kind's prefix and its detail."""
    texts = sources(root)
    prefixes = {}
    for text in texts.values():
        for m in re.finditer(r'case\s+(?:Error::)?Kind::(\w+)\s*:\s*prefix\s*=\s*"((?:[^"\\]|\\.)*)"', text):
            prefixes[m.group(1)] = decode_literal(m.group(2))
    failures.check(len(prefixes) >= 5, f"vistrel: error kind prefixes not found ({prefixes})")
    found = []
    literal_pieces = set(prefixes.values())
    for path, text in texts.items():
        def add(pieces, prefix=""):
            for line in lines_of(pieces):
                literal_pieces.update(p for p in line if p is not WILD)
                if prefix:
                    line = ((prefix + line[0],) + line[1:]) if line[0] is not WILD else (prefix,) + line
                found.append(Message(line, path.name))

        for m in re.finditer(r"\bError\s*\{\s*Error::Kind::(\w+)\s*,", text):
            kind = m.group(1)
            failures.check(kind in prefixes, f"vistrel: no prefix for Error::Kind::{kind}")
            add(template_of(read_expression(text, m.end(), ["+"])), "Error: " + prefixes.get(kind, "?"))
        for m in re.finditer(r"\bprint_line\s*\(\s*std::cerr\s*,", text):
            add(template_of(read_expression(text, m.end(), ["+"])))
        for m in re.finditer(r"(?:\bstd::cerr|\berr)\s*<<", text):
            add(template_of(read_expression(text, m.end(), ["<<"])))
        for m in re.finditer(r'=\s*(?="Warning: )', text):
            add(template_of(read_expression(text, m.end(), ["+"])))
    return found, literal_pieces


# -- scdoc pages ------------------------------------------------------------

def page_sections(path):
    """{section name: [lines]}, subsections ("## ...") folded into their section."""
    sections = {}
    current = None
    for line in path.read_text().splitlines():
        if line.startswith("# "):
            current = line[2:].strip()
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def entries(lines):
    """Definition entries: an unindented line followed by tab-indented lines."""
    result = []
    for line in lines:
        if line and not line[0].isspace() and not line.startswith("## "):
            result.append([line, []])
        elif line.startswith("\t") and result:
            result[-1][1].append(line.strip())
    return [(head, " ".join(body)) for head, body in result]


def page_message(head):
    """An scdoc message line: bold text with underlined placeholders. The
    placeholders become NUL, which only a WILD of the program can match."""
    text = head.replace("\\*", "\x02").replace("\\_", "\x03")
    text = text.replace("*", "")
    text = re.sub(r"(?<![A-Za-z0-9])_[^_]+_(?![A-Za-z0-9])", "\0", text)
    return text.replace("\x02", "*").replace("\x03", "_")


def covers(message, text):
    pattern = "".join(".+" if p is WILD else re.escape(p) for p in message.line)
    return re.fullmatch(pattern, text, re.S) is not None


def check_messages(program, page_path, program_messages, binary, failures):
    listed = [page_message(head) for head, body in entries(page_sections(page_path).get("MESSAGES", []))
              if head.startswith("*")]
    failures.check(listed, f"{page_path.name}: no messages in MESSAGES")
    for text in listed:
        failures.check(any(covers(m, text) for m in program_messages[0]),
                       f"{page_path.name} lists a message {program} cannot write: {text!r}")
    for message in program_messages[0]:
        failures.check(any(covers(message, text) for text in listed),
                       f"{page_path.name} misses {program}'s message {str(message)!r} ({message.where})")
    for piece in sorted(program_messages[1]):
        failures.check(piece.encode() in binary,
                       f"{program}: message text {piece!r} is in the sources but not in the binary")
    return len(listed)


# -- options ----------------------------------------------------------------

def check_quillet_options(page_path, probe, failures):
    table = {}
    for line in subprocess.run([probe], check=True, capture_output=True, text=True).stdout.splitlines():
        name, kind, *default = line.split()
        table[name] = (kind, default[0] if default else None)
    failures.check(table, "option_probe listed no options")

    sections = page_sections(page_path)
    documented = {}
    for head, body in entries(sections.get("OPTIONS", [])):
        m = re.match(r"\*(--[a-z-]+)", head)
        if m:
            documented[m.group(1)] = body
    failures.check(set(documented) == set(table),
                   f"quillet.1 OPTIONS {sorted(documented)} != the parser's options {sorted(table)}")
    synopsis = " ".join(sections.get("SYNOPSIS", []))
    for name, (kind, default) in table.items():
        failures.check(f"*{name}" in synopsis, f"quillet.1 SYNOPSIS lacks {name}")
        body = documented.get(name, "")
        if kind == "seconds":
            failures.check(f"Default: {default}." in body,
                           f"quillet.1: {name} should say \"Default: {default}.\" (the parser's value)")
        elif kind in ("flag", "key", "exit"):
            failures.check(body, f"quillet.1: {name} is not described")
        else:
            chords = re.findall(r"\*([a-z]+(?:\+[a-z]+)+)\*", body)
            failures.check(chords, f"quillet.1: {name} names no chord")
            answers = subprocess.run([probe, "chord", *chords], check=True, capture_output=True,
                                     text=True).stdout.split("\n")
            for chord, answer in zip(chords, answers):
                failures.check(not answer.endswith(" none"), f"quillet.1: the parser refuses chord {chord}")
            failures.check("Default:" in body, f"quillet.1: {name} states no default")
    return table


def check_quillet_info(quillet, table, failures):
    """--help, -h and --version as a user calls them, without any display:
    each prints to standard output only and exits 0, without looking at the
    session (which would say on standard error that it cannot be verified).
    The help lists every option of the parser."""
    outputs = {}
    for argument in ("--help", "-h", "--version", "--paste --help"):
        result = subprocess.run([quillet, *argument.split()], capture_output=True, text=True, timeout=30,
                                env={"PATH": "/usr/bin:/bin"})
        outputs[argument] = result.stdout
        failures.check(result.returncode == 0, f"quillet {argument} exited {result.returncode}")
        failures.check(result.stderr == "", f"quillet {argument} wrote to standard error: {result.stderr!r}")
    help_text = outputs["--help"]
    failures.check(outputs["-h"] == help_text and outputs["--paste --help"] == help_text,
                   "quillet -h and quillet --paste --help do not print what --help prints")
    for name in table:
        failures.check(re.search(r"^  " + re.escape(name) + r"\b", help_text, re.M) is not None,
                       f"quillet --help does not list {name}")
    failures.check(re.fullmatch(r"quillet \d+\.\d+\.\d+\n", outputs["--version"]) is not None,
                   f"quillet --version printed {outputs['--version']!r}")


def check_vistrel_options(page_path, vistrel, failures):
    help_text = subprocess.run([vistrel, "--help"], check=True, capture_output=True, text=True).stdout
    spellings = []  # per option of the help, its spellings ("-o", "--output")
    in_options = False
    for line in help_text.splitlines():
        if line.startswith("Options:"):
            in_options = True
        elif in_options and re.match(r"\s+-", line):
            spellings.append(set(line.split()[0].split(",")))
    options = set().union(*spellings)
    positionals = set()
    if "Positionals:" in help_text:
        listed = help_text.split("Positionals:")[1].split("Options:")[0]
        positionals = set(re.findall(r"^\s+([A-Z]+) ", listed, re.M))

    sections = page_sections(page_path)
    documented = set()
    documented_positionals = set()
    for head, _ in entries(sections.get("OPTIONS", [])):
        if head.startswith("*-"):
            documented.update(re.findall(r"\*(--?[a-z][a-z-]*)\*", head))
        elif re.fullmatch(r"_[A-Z]+_", head):
            documented_positionals.add(head.strip("_"))
    failures.check(documented == options,
                   f"vistrel.1 OPTIONS {sorted(documented)} != vistrel --help {sorted(options)}")
    failures.check(documented_positionals == positionals,
                   f"vistrel.1 arguments {sorted(documented_positionals)} != vistrel --help {sorted(positionals)}")
    synopsis = " ".join(sections.get("SYNOPSIS", []))
    for option in spellings:
        failures.check(any(f"*{spelling}*" in synopsis for spelling in option),
                       f"vistrel.1 SYNOPSIS lacks {sorted(option)}")
    for positional in positionals:
        failures.check(f"_{positional}_" in synopsis, f"vistrel.1 SYNOPSIS lacks {positional}")
    return len(documented)


def check_rendering(built_dir, failures):
    # man(1) runs tbl on a page that names no preprocessors, and the pages
    # hold tables; groff 1.23 warns about every table that skipped tbl.
    for page in ("quillet.1", "vistrel.1"):
        result = subprocess.run(["groff", "-k", "-t", "-man", "-Tutf8", "-ww", "-z", str(built_dir / page)],
                                capture_output=True, text=True)
        failures.check(result.returncode == 0 and not result.stderr.strip(),
                       f"{page} does not render cleanly: {result.stderr.strip()}")


def main():
    page_dir, built_dir, quillet_src, vistrel_src = map(pathlib.Path, sys.argv[1:5])
    quillet, vistrel, probe = sys.argv[5:8]
    failures = Failures()

    quillet_table = check_quillet_options(page_dir / "quillet.1.scd", probe, failures)
    quillet_options = len(quillet_table)
    check_quillet_info(quillet, quillet_table, failures)
    vistrel_options = check_vistrel_options(page_dir / "vistrel.1.scd", vistrel, failures)
    quillet_listed = check_messages("quillet", page_dir / "quillet.1.scd", quillet_messages(quillet_src, failures),
                                    pathlib.Path(quillet).read_bytes(), failures)
    vistrel_listed = check_messages("vistrel", page_dir / "vistrel.1.scd", vistrel_messages(vistrel_src, failures),
                                    pathlib.Path(vistrel).read_bytes(), failures)
    check_rendering(built_dir, failures)

    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    if failures:
        return 1
    print(f"man pages: quillet {quillet_options} options, {quillet_listed} messages; "
          f"vistrel {vistrel_options} options, {vistrel_listed} messages; both render cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
