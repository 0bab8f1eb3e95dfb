"""Where traces are stored: a SQLite file path, or a PostgreSQL URL.

    tavo.sqlite3                                 a SQLite file
    postgresql://user@host:5432/dbname           a PostgreSQL database
    postgresql://user:secret@host/dbname         (the password is never printed)

Locations are shown to people only through ``describe`` and ``mask_text``, so a
password given in a URL stays out of messages and stored traces.
"""

from __future__ import annotations

import os
import re
import urllib.parse

SERVER_SCHEMES = ("postgresql://", "postgres://")
MASK = "***"


def is_server_url(location: object) -> bool:
    """True for a PostgreSQL URL; anything else is a SQLite file path."""
    return isinstance(location, str) and location.lower().startswith(SERVER_SCHEMES)


def absolute(location: str | os.PathLike[str]) -> str:
    """The location made independent of the working directory (URLs are kept)."""
    if is_server_url(location):
        return str(location)
    return os.path.abspath(os.fspath(location))


def _split(location: str) -> tuple[str, str, str, str]:
    """A URL cut where libpq cuts it: the scheme with "://", the user info (empty
    without an "@"), the host and database, and the parameters after "?". Nothing is
    decoded or refused, so a mistyped URL is cut too."""
    scheme, _, rest = location.partition("://")
    slash = rest.find("/")
    at = rest.rfind("@", 0, len(rest) if slash < 0 else slash)  # user info holds no "/"
    user, after = (rest[:at], rest[at + 1:]) if at >= 0 else ("", rest)
    host, _, query = after.partition("?")
    return scheme + "://", user, host, query


# A parameter anywhere in the text (not only after the "?" where it belongs, as a
# mistyped URL may have it elsewhere): its key and its value as written.
_PARAMETER = re.compile(r"(?:^|[?&])([^=&?]*)=([^&]*)")


def _is_password_key(key: str) -> bool:
    return urllib.parse.unquote_plus(key).strip().lower() == "password"


def secrets_of(location: object) -> list[str]:
    """The passwords a location carries (in the user part or as a parameter),
    in the forms they can take in text: as written, and percent-decoded."""
    if not is_server_url(location):
        return []
    text = str(location)
    user = _split(text)[1]
    found = [user.partition(":")[2]] if ":" in user else []
    found += [value for key, value in _PARAMETER.findall(text) if _is_password_key(key)]
    secrets = set()
    for secret in found:
        secrets.update((secret, urllib.parse.unquote(secret), urllib.parse.unquote_plus(secret)))
    secrets.discard("")
    return sorted(secrets, key=len, reverse=True)  # longest first: one may contain another


def mask_text(text: str, location: object) -> str:
    """``text`` with every password of ``location`` replaced by ***."""
    for secret in secrets_of(location):
        text = text.replace(secret, MASK)
    return text


def describe(location: object) -> str:
    """The location as it may be printed: a URL with its password masked (a
    mistyped URL too)."""
    if not is_server_url(location):
        return os.fspath(location) if isinstance(location, os.PathLike) else str(location)
    scheme, user, host, query = _split(str(location))
    if ":" in user:
        user = user.partition(":")[0] + ":" + MASK
    shown = scheme + (user + "@" if user else "") + host
    if query:
        items = [item.partition("=") for item in query.split("&")]
        shown += "?" + "&".join(key + equals + (MASK if equals and _is_password_key(key) else value)
                                for key, equals, value in items)
    return mask_text(shown, location)
