"""Renders chat templates with jinja2 set up as transformers sets it up for
apply_chat_template: a sandbox, trim_blocks and lstrip_blocks on, loop controls, tojson as
json.dumps without ASCII escaping, raise_exception and strftime_now.

Usage: python3 render_template.py <cases.json>
cases.json is a list of {"template": str, "context": object}; prints a JSON list with
{"text": str} or {"error": str} for each case.
"""
import json
import sys
from datetime import datetime

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def strftime_now(format):
    return datetime.now().strftime(format)


def main():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for case in cases:
        try:
            results.append({"text": env.from_string(case["template"]).render(**case["context"])})
        except Exception as e:  # every failure is a result the caller compares
            results.append({"error": type(e).__name__ + ": " + str(e)})
    json.dump(results, sys.stdout, ensure_ascii=False)


main()
