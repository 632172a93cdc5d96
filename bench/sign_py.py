#!/usr/bin/env python3
"""The tool's job in plain standard-library Python, as the peer for
bench/e2e.py: read the query file, trim it, echo it with the secret masked,
parse it, sign all fields with MD5 in byte order of names, and print the
signed query string. Names and values are byte strings, so the text is
handled as Latin-1, where every byte is one character of the same code.

    python3 bench/sign_py.py QUERY_FILE
"""

import hashlib
import sys
from urllib.parse import parse_qsl, unquote_plus, urlencode, quote_plus

MASK = "******"


def main(path):
    with open(path, "rb") as f:
        source = f.read().strip().decode("latin-1")
    out = sys.stdout.buffer

    # The echo: every "secret" value masked.
    segments = source.split("&")
    for i, seg in enumerate(segments):
        name, eq, value = seg.partition("=")
        if eq and value and unquote_plus(name, encoding="latin-1") == "secret":
            segments[i] = name + "=" + MASK
    out.write(b"read src query string: [" + "&".join(segments).encode("latin-1") + b"] \n")
    del segments

    fields = {}
    for name, value in parse_qsl(source, keep_blank_values=True, encoding="latin-1"):
        fields.setdefault(name, []).append(value)
    del source
    for name in ("secret", "t"):
        if not fields.get(name, [""])[0]:
            out.write(b"missing field [" + name.encode() + b"] \n")
            return 1
    if fields.get("token", [""])[0]:
        out.write(b"the src string cannot contain field [token] \n")
        return 1

    names = sorted(fields)
    signing = "&".join(n + "=" + fields[n][0] for n in names).encode("latin-1")
    token = hashlib.md5(signing).hexdigest()
    masked = "&".join(n + "=" + (MASK if n == "secret" else fields[n][0]) for n in names)
    out.write(b"wait to calculate md5: [" + masked.encode("latin-1") + b"] \n")
    del signing, masked
    out.write(b"end token: [" + token.encode() + b"] \n")

    del fields["secret"]
    fields["token"] = [token]
    pairs = [(n, v) for n in sorted(fields) for v in fields[n]]
    result = urlencode(pairs, quote_via=quote_plus, safe="", encoding="latin-1")
    out.write(b"end dist query string: [" + result.encode("ascii") + b"] \n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
