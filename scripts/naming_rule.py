#!/usr/bin/env python3
"""The member-naming rule of .clang-tidy, applied by scripts/naming.sh.

clang-tidy lists every data member (the script gives it a prefix no name has, so each one is
reported with its kind and every place it is used); this file then judges each name by the case,
prefix, suffix and kept names of .clang-tidy, plus the one part clang-tidy cannot state: no member
keeps an m_ or mX prefix (m_name is valid lower_case).

check HERE CONFIG TIDY_OUTPUT
    Prints each member of the server's code whose name breaks the rule, with the name it should
    have; exits 1 if there is one.

merge HERE CONFIG FOLDERS FIXES_DIR APPLY_DIR RENAMES_JSON TOUCHED
    Reads the fixes clang-tidy exported per translation unit and keeps one rename per member the
    server's code declares whose name breaks the rule (a member of a test's own helper keeps its
    name). A rename is left out, and listed, when the member is named inside a macro (clang-tidy
    offers no fix), when the new name already occurs in a file the rename touches (a parameter,
    local or method of that name would then silently take the member's place, or the member
    theirs), or when two renames claim one place. Writes the kept renames as one replacements file
    for clang-apply-replacements, the renames as JSON and the files they touch.

comments HERE RENAMES_JSON TOUCHED
    Renames, in the comments of the touched files, the old names that cannot be ordinary words
    (m_x, mX, s_x and camelCase forms) and that map to one new name, so no comment names a member
    that no longer exists. Code and string literals are left as they are.
"""
import json
import os
import re
import sys

KINDS = {"private member": "PrivateMember", "protected member": "ProtectedMember",
         "public member": "PublicMember", "class member": "ClassMember",
         "class constant": "ClassConstant"}
CASES = {"lower_case": r"[a-z][a-z0-9_]*", "CamelCase": r"[A-Z][a-zA-Z0-9]*",
         "camelBack": r"[a-z][a-zA-Z0-9]*"}
OPTION = re.compile(r"key:\s*readability-identifier-naming\.(\w+),\s*value:\s*'?(.*?)'?\s*\}")
WORDS = re.compile(r"[A-Z]+[0-9]*(?![a-z])|[A-Z]?[a-z]+[0-9]*|[0-9]+")


def load_rule(config):
    """{kind: {Case, Prefix, Suffix, IgnoredRegexp}} from the one-line options of .clang-tidy."""
    options = {}
    with open(config) as f:
        for line in f:
            found = OPTION.search(line)
            if found:
                options[found.group(1)] = found.group(2)
    rule = {}
    for kind in KINDS.values():
        rule[kind] = {part: options.get(kind + part, "") for part in
                      ("Case", "Prefix", "Suffix", "IgnoredRegexp")}
    return rule


def wanted_name(rule, kind, old):
    """None when OLD follows the rule for KIND, else the name it should have."""
    r = rule[KINDS[kind]]
    if r["IgnoredRegexp"] and re.fullmatch(r["IgnoredRegexp"], old):
        return None
    prefix, suffix, case = r["Prefix"], r["Suffix"], r["Case"]
    if old.startswith(prefix) and old.endswith(suffix) and len(old) > len(prefix) + len(suffix):
        body = old[len(prefix):len(old) - len(suffix)]
        if (not case or re.fullmatch(CASES[case], body)) and not body.startswith("m_") and \
                not body.endswith("_"):
            return None
    body = old.strip("_")
    for legacy in (prefix, "m_", "s_"):
        if legacy and body.startswith(legacy) and len(body) > len(legacy):
            body = body[len(legacy):]
            break
    else:
        if re.match(r"[mk][A-Z]", body):
            body = body[1:]
    words = WORDS.findall(body)
    if case == "CamelCase":
        body = "".join(w[0].upper() + w[1:] for w in words)
    elif case == "camelBack":
        body = words[0].lower() + "".join(w[0].upper() + w[1:] for w in words[1:])
    else:
        body = "_".join(w.lower() for w in words)
    return prefix + body + suffix


MESSAGE = re.compile(r"invalid case style for ([a-z ]+) '([^']+)'")


def check(here, config, tidy_output):
    rule = load_rule(config)
    found = set()
    with open(tidy_output) as f:
        for line in f:
            if "warning: invalid case style" not in line:
                continue
            where = line.split(": warning:")[0]
            m = MESSAGE.search(line)
            if not m or m.group(1) not in KINDS:
                continue
            new = wanted_name(rule, m.group(1), m.group(2))
            if new:
                found.add("%s: %s '%s' should be '%s'" %
                          (os.path.relpath(where, here), m.group(1), m.group(2), new))
    for line in sorted(found):
        print(line)
    return 1 if found else 0


CHECK = "readability-identifier-naming"


def load_diagnostics(fixes_dir):
    import yaml
    for name in sorted(os.listdir(fixes_dir)):
        if not name.endswith(".yaml"):
            continue
        with open(os.path.join(fixes_dir, name)) as f:
            doc = yaml.safe_load(f)
        for diag in (doc or {}).get("Diagnostics") or []:
            if diag.get("DiagnosticName") == CHECK:
                yield diag


def line_of(path, offset):
    with open(path, "rb") as f:
        return f.read(offset).count(b"\n") + 1


def merge(here, config, folders, fixes_dir, apply_dir, renames_json, touched_out):
    import yaml
    rule = load_rule(config)
    ours = set(folders.split("|"))

    def in_server(path):
        rel = os.path.relpath(path, here)
        return rel == "main.cpp" or rel.split(os.sep)[0] in ours

    members = {}  # (declaring file, offset) -> {kind, old, new, places, diag}
    unfixable = set()
    for diag in load_diagnostics(fixes_dir):
        msg = diag["DiagnosticMessage"]
        decl = (msg["FilePath"], msg["FileOffset"])
        if not in_server(decl[0]):
            continue
        found = MESSAGE.search(msg["Message"])
        if not found or found.group(1) not in KINDS:
            continue
        kind, old = found.groups()
        new = wanted_name(rule, kind, old)
        if not new:
            continue
        places = msg.get("Replacements") or []
        if not places:
            unfixable.add((decl, kind, old, "named inside a macro or otherwise not renamable"))
            continue
        m = members.setdefault(decl, {"kind": kind, "old": old, "new": new, "places": set(),
                                      "diag": diag})
        for r in places:
            m["places"].add((r["FilePath"], r["Offset"], r["Length"], new))

    texts = {}

    def text(path):
        if path not in texts:
            with open(path, "rb") as f:
                texts[path] = f.read()
        return texts[path]

    skipped = []
    by_place = {}
    for decl, m in members.items():
        if any(u[0] == decl for u in unfixable):
            skipped.append((decl, m["kind"], m["old"], "named inside a macro at one of its uses"))
            m["skip"] = True
            continue
        files = {p[0] for p in m["places"]} | {decl[0]}
        new = m["new"].encode()
        word = re.compile(rb"(?<![A-Za-z0-9_])" + re.escape(new) + rb"(?![A-Za-z0-9_])")
        clash = sorted(os.path.relpath(f, here) for f in files if word.search(text(f)))
        wrong = [p for p in m["places"] if text(p[0])[p[1]:p[1] + p[2]] != m["old"].encode()]
        if clash:
            m["skip"] = True
            skipped.append((decl, m["kind"], m["old"],
                            "'%s' already occurs in %s" % (m["new"], ", ".join(clash[:3]))))
        elif wrong:
            m["skip"] = True
            skipped.append((decl, m["kind"], m["old"], "a place does not hold the old name"))
        else:
            for p in m["places"]:
                by_place.setdefault(p[:3], set()).add((p[3], decl))
    for place, claims in by_place.items():
        if len(claims) > 1:
            for _, decl in claims:
                if not members[decl].get("skip"):
                    members[decl]["skip"] = True
                    skipped.append((decl, members[decl]["kind"], members[decl]["old"],
                                    "another rename claims the same place"))

    kept = [m for m in members.values() if not m.get("skip")]
    diagnostics = []
    touched = set()
    renames = []
    for m in kept:
        diag = dict(m["diag"])
        msg = dict(diag["DiagnosticMessage"])
        msg["Replacements"] = [{"FilePath": p[0], "Offset": p[1], "Length": p[2],
                                "ReplacementText": p[3]} for p in sorted(m["places"])]
        diag["DiagnosticMessage"] = msg
        diagnostics.append(diag)
        touched.update(os.path.relpath(p[0], here) for p in m["places"])
        renames.append({"kind": m["kind"], "old": m["old"], "new": m["new"]})
    os.makedirs(apply_dir, exist_ok=True)
    with open(os.path.join(apply_dir, "renames.yaml"), "w") as f:
        yaml.safe_dump({"MainSourceFile": "", "Diagnostics": diagnostics}, f)
    with open(renames_json, "w") as f:
        json.dump(renames, f, indent=1)
    with open(touched_out, "w") as f:
        f.write("".join(p + "\n" for p in sorted(touched)))

    places = sum(len(m["places"]) for m in kept)
    print("naming: %d members renamed (%d distinct old names), %d places in %d files" %
          (len(kept), len({m["old"] for m in kept}), places, len(touched)))
    left = [(d, k, o, why) for (d, k, o, why) in unfixable
            if not any(s[0] == d for s in skipped)] + skipped
    if left:
        print("naming: %d members left for a hand rename:" % len(left))
        for (path, offset), kind, old, why in sorted(left):
            print("  %s:%d: %s '%s': %s" % (os.path.relpath(path, here), line_of(path, offset),
                                              kind, old, why))


# A comment, or a literal whose insides must not be touched.
TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                    r"'(?:\\.|[^'\\\n])*'", re.S)


def comments(here, renames_json, touched_file):
    with open(renames_json) as f:
        renames = json.load(f)
    targets = {}
    for r in renames:
        targets.setdefault(r["old"], set()).add(r["new"])
    distinctive = re.compile(r"^(m_|s_|m[A-Z])|[a-z][A-Z]")
    table = {old: news.pop() for old, news in targets.items()
             if len(news) == 1 and distinctive.search(old)}
    if not table:
        return
    word = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(map(re.escape, sorted(table))) +
                      r")(?![A-Za-z0-9_])")
    with open(touched_file) as f:
        files = [line.strip() for line in f if line.strip()]
    changed = 0
    for rel in files:
        path = os.path.join(here, rel)
        with open(path) as f:
            src = f.read()

        def fix(tok):
            t = tok.group(0)
            if not t.startswith("/"):
                return t
            return word.sub(lambda w: table[w.group(1)], t)

        out = TOKENS.sub(fix, src)
        if out != src:
            changed += 1
            with open(path, "w") as f:
                f.write(out)
    print("naming: comments brought up to date in %d files" % changed)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    elif len(sys.argv) == 9 and sys.argv[1] == "merge":
        merge(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "comments":
        comments(*sys.argv[2:])
    else:
        sys.exit(__doc__)
