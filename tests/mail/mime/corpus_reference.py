#!/usr/bin/env python3
"""Reads each message file named on the command line with Python's email package
(policy.default) and prints, as one JSON object keyed by path, what the message test corpus
compares: subject, sender address, date in UTC, whether a text body exists, and the SHA-256
of every attachment's decoded bytes."""
import email
import email.policy
import hashlib
import json
import sys
from datetime import timezone


def text(value):
    """A header text as the client shows it: Python keeps 8-bit bytes it cannot decode as lone
    surrogates (which JSON readers refuse); as bytes read as UTF-8, they become U+FFFD."""
    return value.encode('utf-8', 'surrogateescape').decode('utf-8', 'replace')


def describe(path):
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    out = {'subject': None, 'from': None, 'date': None, 'body': False, 'attachments': []}
    try:
        if msg['subject'] is not None:
            out['subject'] = text(str(msg['subject']))
    except Exception:  # noqa: BLE001 - a header Python cannot read counts as absent
        pass
    try:
        sender = msg['from']
        if sender is not None and sender.addresses:
            out['from'] = text(sender.addresses[0].addr_spec)
    except Exception:  # noqa: BLE001
        pass
    try:
        date = msg['date']
        if date is not None and date.datetime is not None:
            dt = date.datetime
            if dt.tzinfo is not None:
                dt = dt.astimezone(timezone.utc)
            out['date'] = dt.strftime('%Y-%m-%dT%H:%M:%SZ')
    except Exception:  # noqa: BLE001
        pass
    try:
        out['body'] = msg.get_body(preferencelist=('plain', 'html')) is not None
    except Exception:  # noqa: BLE001
        pass
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == 'attachment' or part.get_filename():
            data = part.get_payload(decode=True) or b''
            out['attachments'].append(hashlib.sha256(data).hexdigest())
    return out


def main():
    print(json.dumps({path: describe(path) for path in sys.argv[1:]}))


if __name__ == '__main__':
    main()
