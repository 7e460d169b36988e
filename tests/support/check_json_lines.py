#!/usr/bin/env python3
"""Checks the output of `freshen --json`: every line one JSON object with a
"type", the last one the result. Prints each object again, keys sorted and
ASCII only, so a test compares decoded values, not escapes. Exit 1 on the first
fault, saying which line."""
import json
import sys

with open(sys.argv[1], "rb") as stream:
    data = stream.read()
try:
    text = data.decode("utf-8")
except UnicodeDecodeError as error:
    sys.exit(f"not UTF-8: {error}")
if not text.endswith("\n"):
    sys.exit("the output does not end with a newline")
lines = text[:-1].split("\n")
for number, line in enumerate(lines, 1):
    try:
        value = json.loads(line)
    except ValueError as error:
        sys.exit(f"line {number} is no JSON ({error}): {line!r}")
    if not isinstance(value, dict) or not isinstance(value.get("type"), str):
        sys.exit(f"line {number} is no object with a type: {line!r}")
    if (value["type"] == "result") != (number == len(lines)):
        sys.exit(f"line {number}: the result, and only it, comes last: {line!r}")
    print(json.dumps(value, sort_keys=True))
