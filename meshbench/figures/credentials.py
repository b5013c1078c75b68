"""Passwords kept out of everything meshbench writes or says: a PostgreSQL
store's address may carry one (postgresql://USER:PASSWORD@HOST/DB, a
password= parameter, or libpq's keyword form host=... password=...), and the
command line that named it is recorded in every result folder and in the
shared store. One rule, here, takes it out of an address, a command or a
message."""
from __future__ import annotations

import re
from urllib.parse import unquote

# USER:PASSWORD@ after a scheme: the password runs to the last @ of the word (one typed unescaped has @ in it).
_USERINFO = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*://)(?P<user>[^:/?#@\s]*):(?P<password>\S*)@")
# A URL's password= parameter, and libpq's keyword password=VALUE (quoted '...' with \' inside, or bare).
_QUERY = re.compile(r"(?P<lead>[?&])password=(?P<value>[^&#\s]*)(?P<tail>&?)", re.IGNORECASE)
_KEYWORD = re.compile(r"(?<![\w.?&-])password\s*=\s*(?P<value>'(?:[^'\\]|\\.)*'|\S*)\s*", re.IGNORECASE)


def without_password(text: str) -> str:
    """The text with every password of a store's address in it taken out."""
    text = _USERINFO.sub(lambda m: f"{m['scheme']}{m['user']}@", text)
    text = _QUERY.sub(lambda m: "?" if m["lead"] == "?" else m["tail"], text)
    text = re.sub(r"\?(?=[\s#]|$)", "", text)  # a parameter list left empty
    return _KEYWORD.sub("", text)


def passwords_in(where: str) -> list[str]:
    """The passwords an address carries, as given and percent-decoded: what a message quoting them
    (a library's error) must never show."""
    found = [m["password"] for m in _USERINFO.finditer(where)]
    found += [m["value"] for m in _QUERY.finditer(where)]
    found += [m["value"].strip("'") for m in _KEYWORD.finditer(where)]
    return [p for word in found if word for p in {word, unquote(word)}]


def scrubbed(message: str, where: str) -> str:
    """A message about the store at `where` (a library's error may quote the address, or the password
    alone) with the password taken out."""
    for password in sorted(passwords_in(where), key=len, reverse=True):
        message = message.replace(password, "***")
    return without_password(message)


def command_without_passwords(words: list[str]) -> list[str]:
    """A command line as it is recorded and shown: every word without a password."""
    return [without_password(word) for word in words]
