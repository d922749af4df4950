"""Squid's NTLM helper for the testbed: answers NEGOTIATE with a CHALLENGE of its own and checks
the AUTHENTICATE's NTLMv2 response against the password of a JSON file {user: password}.
Squid's helper lines: "YR <Base64>" gives "TT <Base64>", "KK <Base64>" gives "AF <user>" or
"NA <reason>"; a line it cannot read gives "BH <reason>". One helper process serves one
exchange at a time (no concurrency), so the last challenge is the one the answer belongs to.
Run as: python3 squid_ntlm_helper.py USERS_JSON"""
import base64
import binascii
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tbed import ntlm  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        users = json.load(f)
    challenge = None
    for line in sys.stdin:
        verb, _, token = line.strip().partition(" ")
        try:
            msg = base64.b64decode(token, validate=True)
            kind = ntlm.message_type(msg)
        except (binascii.Error, ValueError, ntlm.NtlmError) as e:
            print("BH %s" % e, flush=True)
            continue
        if verb == "YR" and kind == 1:
            challenge = ntlm.new_challenge()
            print("TT " + base64.b64encode(ntlm.challenge_message(challenge)).decode(), flush=True)
        elif verb == "KK" and kind == 3 and challenge is not None:
            try:
                result = ntlm.check_authenticate(msg, challenge, users)
            except ntlm.NtlmError as e:
                result = {"ok": False, "reason": str(e)}
            challenge = None
            if result.get("ok"):
                print("AF %s" % result["user"], flush=True)
            else:
                print("NA %s" % result.get("reason", "refused"), flush=True)
        else:
            print("BH unexpected %s message %d" % (verb, kind), flush=True)


if __name__ == "__main__":
    main()
