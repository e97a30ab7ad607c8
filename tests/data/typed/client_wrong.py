"""The client's mistakes with the answers to calls, each of which mypy --strict
must report: the answer to a wrapped call taken for a dict, a key its
constructor lacks, a Bool taken for a str, a wrapper's query that is no
request. Each such line is marked "# reported"; mypy must report those and
no other."""

from Velto import Codec
from types_tl import decode_result, users_get, withTrace

codec = Codec.from_tl("")
call: withTrace[users_get] = {"_": "withTrace", "trace_id": 5, "query": {"_": "users.get", "id": []}}
people = decode_result(codec, call, b"")
people["first_name"]  # reported
people[0]["first_nmae"]  # reported
decode_result(codec, "account.signOut", b"").upper()  # reported
bad: withTrace = {"_": "withTrace", "trace_id": 5, "query": {"_": "user", "id": 1}}  # reported
