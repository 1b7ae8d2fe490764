#!/usr/bin/env python3
"""Manual pages and bash completions written from the programs' own help.

    help_pages.py man PROGRAM --name NAME --sections FILE --version V --date D -o OUT.1.gz
    help_pages.py completion PROGRAM --name NAME -o OUT
    help_pages.py gzip IN OUT

PROGRAM is run with --help (and, when its help lists subcommands in braces, with
"SUBCOMMAND -h" for each), so the options in the page and the completion are always the
program's own. The help may be argparse-like ("usage: ...", "options:", rows of names and
text in a column) or CLI11-like ("Usage: ...", "Options:"). The sections file adds the text
that the help does not carry, in help2man's include format: "[NAME]", "[DESCRIPTION]",
"[DESCRIPTION]" and any further heading ("[DIAGNOSIS]", "[ENVIRONMENT]", "[FILES]",
"[EXIT STATUS]", "[EXAMPLES]", "[SEE ALSO]"...), each followed by roff; the further sections
follow the options in the page, in the file's order. A usage of several lines (each form of
the command line on a line of its own, the program's name repeated) gives a synopsis line
per form; the help's banner line ("NAME vX.Y - ...") is left out of the page, whose footer
carries the version.
Output files are written only whole (a temporary file renamed into place).
"""
import argparse
import gzip
import os
import re
import subprocess
import sys

BRACES = re.compile(r"\{([^{}\s]+)\}")
# The chips of the virtual board, offered as "sim://CHIP" ports.
SIM_CHIPS = ("esp8266", "esp32", "esp32s2", "esp32s3beta2", "esp32c3")


class Entry:
    """One row of a help section: its names column and its text."""

    def __init__(self, names, text, indent):
        self.names = names
        self.text = text
        self.indent = indent

    def words(self):
        # "--chip {a,b}, -c {a,b}" and "-o,--option TEXT": braces hold together.
        return re.findall(r"\{[^{}]*\}|[^\s,]+", self.names)

    def option_names(self):
        return [w for w in self.words() if w.startswith("-")]

    def value_name(self):
        """The option's value placeholder ("PORT", "{a,b}", "[PORT]" for an optional one), or
        None for a flag."""
        words = [w for w in self.words() if not w.startswith("-") and w != "REQUIRED" and w != "..."]
        words = [w[1:-1] if re.fullmatch(r"\[\w+\]", w) else w for w in words]
        words = [w for w in words if not w.startswith("[")]
        return words[0] if words else None


class Help:
    """A program's help text, read into usage, description and sections of entries."""

    def __init__(self, text):
        self.usage = ""
        self.usages = []    # every form of the command line, the first one is `usage`
        self.description = []
        self.sections = []  # (title, [Entry])
        self.notes = []     # free text after the sections
        entry = None
        in_usage = False
        for line in text.splitlines():
            stripped = line.strip()
            if re.match(r"(?i)usage:", stripped) and not self.usage:
                self.usage = stripped.split(":", 1)[1].strip()
                self.usages = [self.usage]
                in_usage = True
                continue
            if in_usage and stripped and line[0].isspace() and not self.sections:
                # A further form when it starts with the program's name, else the wrapped
                # rest of the form before.
                name = self.usages[0].split()[0]
                if stripped.split()[0] == name:
                    self.usages.append(stripped)
                else:
                    self.usages[-1] += " " + stripped
                self.usage = self.usages[0]
                continue
            in_usage = False
            if not stripped:
                entry = None
                continue
            indent = len(line) - len(line.lstrip())
            if indent == 0 and stripped.endswith(":"):
                self.sections.append((stripped[:-1], []))
                entry = None
                continue
            if indent == 0 or not self.sections:
                (self.notes if self.sections else self.description).append(stripped)
                continue
            entries = self.sections[-1][1]
            if entry is not None and indent > entry.indent + 2 and (not entry.text or indent >= 20):
                entry.text = (entry.text + " " + stripped).strip()
                continue
            parts = re.split(r"\s{2,}", stripped, maxsplit=1)
            entry = Entry(parts[0], parts[1] if len(parts) > 1 else "", indent)
            entries.append(entry)

    def entries(self):
        for _, entries in self.sections:
            yield from entries

    def options(self):
        return [e for e in self.entries() if e.names.startswith("-")]

    def subcommands(self):
        """The subcommand names when a positional argument is a choice of them in braces."""
        for entry in self.entries():
            found = BRACES.fullmatch(entry.names)
            if found:
                return found.group(1).split(",")
        return []


def run_help(program, *args):
    result = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=60, env=dict(os.environ, COLUMNS="80"))
    if result.returncode != 0:
        sys.exit(f"{program} {' '.join(args)} ended with status {result.returncode}:\n{result.stdout}")
    return Help(result.stdout)


def read_program(program):
    main = run_help(program, "--help")
    commands = {name: run_help(program, name, "-h") for name in main.subcommands()}
    return main, commands


# ---- Manual page

def roff_text(text):
    """Plain text as roff: backslashes kept, option dashes as minus signs, long words breakable."""
    text = text.replace("\\", "\\e")
    # Options ("--no-erase") are written with minus signs, which are no break points.
    text = re.sub(r"(?<![\w-])-{1,2}\w[\w-]*", lambda m: m.group(0).replace("-", "\\-"), text)
    # Commas and slashes inside long words (brace lists, URLs) are break points.
    def breakable(word):
        return re.sub(r"([,/|])(?=.)", r"\1\\:", word.group(0)) if len(word.group(0)) > 30 else word.group(0)
    text = re.sub(r"\S+", breakable, text)
    return text


def roff_line(text):
    text = roff_text(text)
    return "\\&" + text if text.startswith((".", "'")) else text


def roff_names(names):
    """An entry's names column: option names in bold, placeholders in italics."""
    out = []
    for word in re.split(r"(\s+|,\s*)", names):
        if not word or word.isspace() or word.startswith(","):
            out.append(word.replace(" ", "\\ ") if word.startswith(",") else word)
        elif word.startswith("-"):
            out.append("\\fB" + roff_text(word) + "\\fR")
        else:
            out.append("\\fI" + roff_text(word) + "\\fR")
    return "".join(out)


def read_sections(path):
    sections, name = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            heading = re.fullmatch(r"\[([A-Z ]+)\]\s*", line)
            if heading:
                name = heading.group(1)
                sections[name] = ""
            elif name is not None:
                sections[name] += line
    return {k: v.strip("\n") + "\n" for k, v in sections.items()}


def synopsis(name, usage):
    """The usage line without the program's name (and a version that follows it)."""
    words = usage.split()
    if words and words[0] == name:
        words = words[1:]
        if words and re.fullmatch(r"v?\d+(\.\d+)+", words[0]):
            words = words[1:]
    return " ".join(words)


def entry_block(entry):
    return f".TP\n{roff_names(entry.names)}\n{roff_line(entry.text) if entry.text else ''}\n".replace("\n\n", "\n")


def is_banner(name, line):
    """The help's "brennix v3.0 - ..." line: the page's footer has the version."""
    return re.match(rf"{re.escape(name)} v?\d+(\.\d+)+( |$)", line) is not None


def manual_page(name, main, commands, extra, version, date):
    title = extra.get("NAME", f"{name} \\- {name}").strip()
    # Left-aligned and unhyphenated: option names and placeholders are long words.
    page = [f'.TH {name.upper()} 1 "{date}" "{name} {version}" "User Commands"', ".ad l", ".nh",
            ".SH NAME", title, ".SH SYNOPSIS"]
    for i, form in enumerate(main.usages or [main.usage]):
        if i:
            page.append(".br")
        page.append(f".B {name}")
        rest = synopsis(name, form)
        if rest:
            page.append(roff_line(rest))
    for command, help in commands.items():
        page += [".br", f".B {name} {command}", roff_line(synopsis(command, synopsis(name, help.usage)))]
    page.append(".SH DESCRIPTION")
    if "DESCRIPTION" in extra:
        page.append(extra["DESCRIPTION"].rstrip("\n"))
        page.append(".PP")
    page += [roff_line(line) for line in main.description if not is_banner(name, line)]
    if page[-1] == ".PP":
        page.pop()
    for title_, entries in main.sections:
        # A brace list of subcommands is told in COMMANDS below.
        entries = [e for e in entries if not (commands and (BRACES.fullmatch(e.names) or e.names in commands))]
        if not entries:
            continue
        page.append(".SH " + ("OPTIONS" if title_.lower() in ("options", "optional arguments") else title_.upper()))
        page += [entry_block(e).rstrip("\n") for e in entries]
    if main.notes:
        page.append(".PP")
        page += [roff_line(line) for line in main.notes]
    if commands:
        page.append(".SH COMMANDS")
        for command, help in commands.items():
            page += [f".SS {command}", ".PP", f"\\fB{name} {command}\\fR",
                     roff_line(synopsis(command, synopsis(name, help.usage))), ".PP"]
            page += [roff_line(line) for line in help.description]
            for title_, entries in help.sections:
                entries = [e for e in entries if e.names not in ("-h, --help", "-h,--help")]
                if not entries:
                    continue
                page += [".PP", f"\\fI{roff_text(title_.capitalize())}:\\fR", ".RS 4"]
                page += [entry_block(e).rstrip("\n") for e in entries]
                page.append(".RE")
    for section, text in extra.items():
        if section not in ("NAME", "DESCRIPTION"):
            page += [".SH " + section, text.rstrip("\n")]
    return "\n".join(page) + "\n"


# ---- Bash completion

def value_action(value_name, help_text):
    """How a value is completed: ("words", [...]), ("ports",), ("files", pattern), ("none",) or
    None for a flag."""
    if not value_name:
        return None
    upper = value_name.upper()
    choices = BRACES.fullmatch(value_name)
    if choices:
        return ("words", choices.group(1).split(","))
    if "BAUD" in upper:
        return ("words", ["115200", "230400", "460800", "921600", "1500000", "2000000"])
    if "PORT" in upper:
        return ("ports",)
    if re.search(r"FILE|PATH|DIR|ELF|IMAGE|OUTPUT|REPORT|BACKUP", upper):
        return ("files", "")
    # A generic placeholder whose text ends in a list of words: "Chip family: esp32, esp8266".
    listed = re.search(r":\s*([\w.-]+(?:,\s*[\w.-]+)+)\s*$", help_text)
    if upper == "TEXT" and listed:
        return ("words", re.split(r",\s*", listed.group(1)))
    return ("none",)


def bash_action(action, indent="            "):
    kind = action[0]
    if kind == "words":
        return f'COMPREPLY=($(compgen -W "{" ".join(action[1])}" -- "$cur"))'
    if kind == "ports":
        return "_comp_quorvinflasher_ports"
    if kind == "files":
        return "_filedir" + (f" '{action[1]}'" if action[1] else "")
    return ":"


def completion(name, main, commands, positional_files):
    func = "_" + re.sub(r"\W", "_", name)
    lines = [f"# bash completion for {name}, written from its own help when it was built. -*- shell-script -*-",
             "",
             "# Serial ports: the adapters present and the virtual boards.",
             "_comp_quorvinflasher_ports()",
             "{",
             "    local port ports=()",
             "    for port in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do",
             '        [[ -e $port ]] && ports+=("$port")',
             "    done",
             f'    COMPREPLY=($(compgen -W "${{ports[*]}} {" ".join("sim://" + chip for chip in SIM_CHIPS)} rfc2217:// socket://" -- "$cur"))',
             '    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *:// ]] && compopt -o nospace 2>/dev/null',
             '    __ltrim_colon_completions "$cur"',
             "    return 0",
             "}",
             "",
             f"{func}()",
             "{",
             "    local cur prev words cword split",
             "    _init_completion -s -n : || return",
             ""]
    value_cases = []
    def add_cases(context, help):
        seen = set()
        for entry in help.options():
            action = value_action(entry.value_name(), entry.text)
            names = [opt for opt in dict.fromkeys(entry.option_names()) if opt not in seen]
            seen.update(names)
            if action is None or not names:
                continue
            patterns = "|".join(f'"{context}:{opt}"' for opt in names)
            value_cases.append(f"        {patterns})\n            {bash_action(action)}\n            return ;;")
    add_cases("", main)
    for command, help in commands.items():
        add_cases(command, help)
    if commands:
        lines += ["    local i command=",
                  "    for ((i = 1; i < cword; i++)); do",
                  "        case ${words[i]} in",
                  f"            {'|'.join(commands)}) command=${{words[i]}}; break ;;",
                  "        esac",
                  "    done",
                  ""]
    else:
        lines.append("    local command=")
    if value_cases:
        lines += ['    case "$command:$prev" in'] + value_cases + ["    esac", "    $split && return", ""]

    def option_words(help):
        return " ".join(dict.fromkeys(opt for e in help.options() for opt in e.option_names()))
    lines += ['    if [[ $cur == -* ]]; then', '        case $command in']
    for command, help in commands.items():
        lines.append(f'            {command}) COMPREPLY=($(compgen -W "{option_words(help)}" -- "$cur")) ;;')
    lines += [f'            *) COMPREPLY=($(compgen -W "{option_words(main)}" -- "$cur")) ;;',
              "        esac",
              '        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace',
              "        return",
              "    fi"]
    if commands:
        lines += ['    if [[ -z $command ]]; then',
                  f'        COMPREPLY=($(compgen -W "{" ".join(commands)}" -- "$cur"))',
                  "        return",
                  "    fi",
                  "    _filedir"]
    else:
        lines.append(f"    _filedir{' ' + repr(positional_files) if positional_files else ''}")
    lines += ["} &&", f"    complete -F {func} {name}", "", "# ex: filetype=sh"]
    return "\n".join(lines) + "\n"


# ---- Output

def write_whole(path, data):
    temporary = path + ".part"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def gzipped(data):
    # No name and no time stamp in the header: the same input gives the same bytes.
    return gzip.compress(data, compresslevel=9, mtime=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    man = sub.add_parser("man")
    man.add_argument("program")
    man.add_argument("--name", required=True)
    man.add_argument("--sections", required=True)
    man.add_argument("--version", required=True,
                     help='the version, or "program:ARGS" for the last line PROGRAM ARGS prints')
    man.add_argument("--date", required=True)
    man.add_argument("-o", "--output", required=True)
    comp = sub.add_parser("completion")
    comp.add_argument("program")
    comp.add_argument("--name", required=True)
    comp.add_argument("--files", default="", help="glob of the files the positional argument takes")
    comp.add_argument("-o", "--output", required=True)
    gz = sub.add_parser("gzip")
    gz.add_argument("input")
    gz.add_argument("output")
    args = parser.parse_args()

    if args.what == "gzip":
        with open(args.input, "rb") as f:
            write_whole(args.output, gzipped(f.read()))
        return
    main_help, commands = read_program(args.program)
    if args.what == "man":
        version = args.version
        if version.startswith("program:"):
            printed = subprocess.run([args.program, *version[len("program:"):].split()], stdout=subprocess.PIPE,
                                     text=True, timeout=60, check=True).stdout.split()
            version = printed[-1]
        page = manual_page(args.name, main_help, commands, read_sections(args.sections), version, args.date)
        data = page.encode("utf-8")
        write_whole(args.output, gzipped(data) if args.output.endswith(".gz") else data)
    else:
        write_whole(args.output, completion(args.name, main_help, commands, args.files).encode("utf-8"))


if __name__ == "__main__":
    main()
