"""A short client of the workbench schema that mypy --strict passes: a wrapped
call, the typed answer to it, and a container of values built with the
generated types (types_tl, which `velto stubs` writes)."""

from pathlib import Path
from typing import assert_type

from Velto import Codec
from types_tl import User, UserRef, decode_result, quietly, users_get, withTrace

codec = Codec.from_tl(Path("workbench.tl").read_text())
refs: list[UserRef] = [{"_": "userRefSelf"}, {"_": "userRef", "user_id": 7, "access_key": 1}]
call: quietly[withTrace[users_get]] = {
    "_": "quietly", "query": {"_": "withTrace", "trace_id": 5, "query": {"_": "users.get", "id": refs}}}
sent = codec.encode(call)

# The server's answer, as the codec of the same schema writes it.
answer = codec.encode([{"_": "user", "id": 7, "first_name": "Ada"}, {"_": "userMissing", "id": 8}],
                      type="Vector<User>")
# Typed by the method in the wrappers, not Any.
people = assert_type(decode_result(codec, call, answer), list[User])
names = [person.get("first_name") or "?" for person in people if person["_"] == "user"]
missing = [person["id"] for person in people if person["_"] == "userMissing"]
signed_out = assert_type(decode_result(codec, "account.signOut", codec.encode(True, type="Bool")), bool)
print(len(sent), ", ".join(names), missing[0] + 1, signed_out)
