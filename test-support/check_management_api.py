#!/usr/bin/env python3
"""Checks docs/management-api.yaml against what really crosses the API.

Runs the given test programs with KIOSK_API_RECORD_DIR set (they record the
requests a kiosk sends and the replies the development server makes, see
api_record.hpp), then checks every recorded message against the document:
its path, method and query, its content type, and its JSON body against the
schema (JSON Schema 2020-12, as OpenAPI 3.1 has it). The document's own
examples must fit their schemas too. Finally it makes the document wrong in
a few ways, one per direction, and expects the same messages to be refused:
a check that passes whatever the document says proves nothing.

    check_management_api.py --document docs/management-api.yaml \\
        --run build/quick/ruzurizura/ruzurizura_threads_tests 'CommsTest.*' [--run ...]
    check_management_api.py --document ... --records DIR

Needs python3-yaml and python3-jsonschema (4.10 or newer).
"""

import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

import jsonschema
import yaml

OPERATIONS = {
    ("post", "/api/v1/device/config"),
    ("post", "/api/v1/input"),
    ("post", "/api/v1/device/screenshot"),
    ("post", "/api/v1/device/health"),
}


def rewrite_refs(node):
    """'#/components/schemas/X' to '#/$defs/X', so one schema holds them all."""
    if isinstance(node, dict):
        out = {}
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str) and value.startswith("#/components/schemas/"):
                out[key] = "#/$defs/" + value[len("#/components/schemas/"):]
            else:
                out[key] = rewrite_refs(value)
        return out
    if isinstance(node, list):
        return [rewrite_refs(v) for v in node]
    return node


class Document:
    def __init__(self, doc):
        self.doc = doc
        self.defs = rewrite_refs(doc.get("components", {}).get("schemas", {}))
        # One validator per schema of the document: checking a schema
        # against the meta-schema costs far more than any message.
        self.validators = {}

    def validator(self, schema):
        key = id(schema)
        if key not in self.validators:
            whole = dict(rewrite_refs(schema))
            whole["$defs"] = self.defs
            whole["$schema"] = "https://json-schema.org/draft/2020-12/schema"
            jsonschema.Draft202012Validator.check_schema(whole)
            self.validators[key] = (schema, jsonschema.Draft202012Validator(whole))
        return self.validators[key][1]

    def parameter(self, p):
        ref = p.get("$ref")
        if ref:
            name = ref.split("/")[-1]
            return self.doc["components"]["parameters"][name]
        return p

    def operation(self, method, path):
        return self.doc.get("paths", {}).get(path, {}).get(method.lower())


def media_type(content_type):
    return content_type.split(";")[0].strip().lower()


def response_for(responses, status):
    text = str(status)
    if text in responses:
        return responses[text]
    if text[0] + "XX" in responses:
        return responses[text[0] + "XX"]
    return responses.get("default")


def check_message(document, m):
    """The problems of one recorded message, as texts."""
    problems = []
    where = f"{m['kind']} {m['method']} {m['target']}"
    url = urllib.parse.urlsplit(m["target"])
    op = document.operation(m["method"], url.path)
    if op is None:
        # A test asking the development server something no kiosk asks
        # (GET on an upload path) gets a reply no kiosk sees.
        if m["kind"] == "reply" and (m["method"].lower(), url.path) not in OPERATIONS:
            return []
        return [f"{where}: no such operation in the document"]
    if m["kind"] == "request":
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        for p in op.get("parameters", []):
            p = document.parameter(p)
            if p.get("in") == "query" and p.get("required") and p["name"] not in query:
                problems.append(f"{where}: the required query parameter {p['name']} is missing")
        content = op.get("requestBody", {}).get("content", {})
    else:
        responses = op.get("responses", {})
        response = response_for(responses, m["status"])
        if response is None:
            return [f"{where}: status {m['status']} is not among the documented replies"]
        # Every 2xx is success to the kiosk: the document must say so
        # rather than leave it to the failures under "default".
        if 200 <= m["status"] < 300 and response is responses.get("default"):
            return [f"{where}: success status {m['status']} is documented only as a failure"]
        content = response.get("content")
        if content is None:
            return problems  # a reply whose body the kiosk does not read
    kind = media_type(m["content_type"])
    if kind not in content:
        return problems + [f"{where}: content type {m['content_type']!r} is not documented ({', '.join(content)})"]
    if kind == "image/png":
        # The daemon labels what the browser captured; the tests' fake
        # browser also hands it other bytes, so only the label is checked.
        return problems
    schema = content[kind].get("schema")
    if schema is None:
        return problems
    try:
        body = json.loads(m["body"])
    except ValueError as e:
        return problems + [f"{where}: the body is not JSON ({e}): {m['body'][:200]!r}"]
    for error in document.validator(schema).iter_errors(body):
        path = "/".join(str(p) for p in error.absolute_path)
        problems.append(f"{where}: at /{path}: {error.message} (body {m['body'][:300]})")
    return problems


def check_examples(document):
    problems = []
    for path, item in document.doc.get("paths", {}).items():
        for method, op in item.items():
            blocks = [("request", op.get("requestBody", {}).get("content", {}))]
            blocks += [(f"reply {s}", r.get("content", {})) for s, r in op.get("responses", {}).items()]
            for what, content in blocks:
                for kind, media in content.items():
                    if "schema" not in media:
                        continue
                    validator = document.validator(media["schema"])
                    for name, example in media.get("examples", {}).items():
                        for error in validator.iter_errors(example["value"]):
                            problems.append(f"{method} {path} {what} example {name}: {error.message}")
    return problems


def load_records(folder):
    records = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".jsonl"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                records += [json.loads(line) for line in f if line.strip()]
    return records


def coverage_gaps(records):
    """Operations without a recorded request, or without a recorded 2xx reply."""
    gaps = []
    for method, path in sorted(OPERATIONS):
        for kind in ("request", "reply"):
            seen = [r for r in records if r["kind"] == kind and r["method"].lower() == method
                    and urllib.parse.urlsplit(r["target"]).path == path
                    and (kind == "request" or 200 <= r["status"] < 300)]
            if not seen:
                gaps.append(f"no {kind} of {method.upper()} {path} was recorded")
    return gaps


def all_problems(doc, records, examples=True):
    document = Document(doc)
    problems = check_examples(document) if examples else []
    for m in records:
        problems += check_message(document, m)
    return problems


# Ways of making the document wrong, and which messages must then be refused.
def without_error_member(doc):
    del doc["components"]["schemas"]["ConfigRequest"]["properties"]["error"]


def input_source_is_a_string(doc):
    doc["components"]["schemas"]["InputEventRequest"]["properties"]["source"] = {"type": "string"}


def health_report_without_browser(doc):
    schema = doc["components"]["schemas"]["HealthReport"]
    del schema["properties"]["browser"]
    schema["required"].remove("browser")


def config_reply_url_is_a_number(doc):
    doc["components"]["schemas"]["ConfigReply"]["oneOf"][0]["properties"]["display_url"] = {"type": "integer"}


def input_reply_without_url_change(doc):
    doc["components"]["schemas"]["InputAction"]["oneOf"].pop(1)


def health_not_taken(doc):
    del doc["paths"]["/api/v1/device/health"]["post"]["responses"]["2XX"]


MUTATIONS = [
    ("a request member left out", without_error_member, "request"),
    ("a request member of the wrong type", input_source_is_a_string, "request"),
    ("a required report member left out", health_report_without_browser, "request"),
    ("a reply member of the wrong type", config_reply_url_is_a_number, "reply"),
    ("a reply variant left out", input_reply_without_url_change, "reply"),
    ("a reply status left out", health_not_taken, "reply"),
]


def check(doc, records):
    failures = all_problems(doc, records) + coverage_gaps(records)
    for problem in failures:
        print("FAIL", problem)
    print(f"{len(records)} messages checked "
          f"({sum(r['kind'] == 'request' for r in records)} requests, "
          f"{sum(r['kind'] == 'reply' for r in records)} replies)")
    for name, mutate, kind in MUTATIONS:
        wrong = copy.deepcopy(doc)
        mutate(wrong)
        caught = all_problems(wrong, [r for r in records if r["kind"] == kind], examples=False)
        if caught:
            print(f"wrong document ({name}) refused: {caught[0][:160]}")
        else:
            print(f"FAIL a wrong document ({name}) fits every {kind}: the check proves nothing")
            failures.append(name)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--document", required=True)
    parser.add_argument("--records", help="a folder of recorded messages, instead of running tests")
    parser.add_argument("--run", nargs=2, action="append", metavar=("PROGRAM", "FILTER"), default=[])
    args = parser.parse_args()
    with open(args.document, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not str(doc.get("openapi", "")).startswith("3.1"):
        print("FAIL the document is not OpenAPI 3.1")
        return 1
    if args.records:
        return 0 if check(doc, load_records(args.records)) else 1
    with tempfile.TemporaryDirectory(prefix="management-api-") as folder:
        env = dict(os.environ, KIOSK_API_RECORD_DIR=folder)
        for program, gtest_filter in args.run:
            run = subprocess.run([program, f"--gtest_filter={gtest_filter}", "--gtest_brief=1"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            if run.returncode != 0:
                print(run.stdout[-4000:])
                print(f"FAIL {program} --gtest_filter={gtest_filter} ended with status {run.returncode}")
                return 1
        return 0 if check(doc, load_records(folder)) else 1


if __name__ == "__main__":
    sys.exit(main())
