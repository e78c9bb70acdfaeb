#!/usr/bin/python3
"""Checks a Prometheus text exposition (Velmo's /metrics) the way a scraper
and promtool's linter would, with Debian's python3-prometheus-client parser
(no Prometheus server needed).

    tests/check_metrics.py FILE      (- for standard input)

Prints one line per problem and exits 1 when there is any; exits 77 when the
parser is not installed; 0 and nothing printed when the text is clean.
Checked: the text parses; every family has # HELP and # TYPE before its
samples, once; counters end in _total; no sample (name and labels) twice;
histogram buckets rise with le, end with le="+Inf", and +Inf equals _count.
"""
import math
import re
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("check_metrics: python3-prometheus-client is not installed", file=sys.stderr)
    sys.exit(77)

NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")


def check(text):
    problems = []
    # What the parser lets through: the comments' order and repetition.
    helps, types, sampled = {}, {}, set()
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            if len(parts) < 4 or not parts[3].strip():
                problems.append(f"line {number}: {parts[1]} without a text: {line!r}")
                continue
            seen = helps if parts[1] == "HELP" else types
            name = parts[2]
            if name in seen:
                problems.append(f"line {number}: a second # {parts[1]} for {name}")
            if name in sampled:
                problems.append(f"line {number}: # {parts[1]} for {name} after its samples")
            seen[name] = parts[3]
        elif line and not line.startswith("#"):
            sample = re.split(r"[{ ]", line, 1)[0]
            family = re.sub(r"_(total|bucket|count|sum|created)$", "", sample)
            sampled.update({sample, family})
    if not text.endswith("\n"):
        problems.append("the text does not end with a newline")
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others
        return problems + [f"does not parse: {error}"]
    samples = set()
    for family in families:
        if not NAME.match(family.name):
            problems.append(f"{family.name}: not a metric name")
        exposed = family.name + ("_total" if family.type == "counter" else "")
        if exposed not in helps and family.name not in helps:
            problems.append(f"{exposed}: no # HELP")
        if exposed not in types and family.name not in types:
            problems.append(f"{exposed}: no # TYPE")
        if family.type == "counter" and exposed not in types:
            problems.append(f"{family.name}: a counter's name must end in _total")
        buckets = {}
        counts = {}
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in samples:
                problems.append(f"{s.name}{dict(s.labels)}: twice")
            samples.add(key)
            if family.type == "histogram":
                rest = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                if s.name.endswith("_bucket"):
                    buckets.setdefault(rest, []).append((float(s.labels["le"]), s.value))
                elif s.name.endswith("_count"):
                    counts[rest] = s.value
        for rest, series in buckets.items():
            les = [le for le, _ in series]
            if les != sorted(les) or not math.isinf(les[-1]):
                problems.append(f"{family.name}{dict(rest)}: buckets out of order or without le=\"+Inf\"")
            values = [v for _, v in series]
            if any(b < a for a, b in zip(values, values[1:])):
                problems.append(f"{family.name}{dict(rest)}: bucket counts fall")
            if rest in counts and values and values[-1] != counts[rest]:
                problems.append(f"{family.name}{dict(rest)}: le=\"+Inf\" {values[-1]} but _count {counts[rest]}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with (sys.stdin if sys.argv[1] == "-" else open(sys.argv[1], encoding="utf-8")) as f:
        text = f.read()
    problems = check(text)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
