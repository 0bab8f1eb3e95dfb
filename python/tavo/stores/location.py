"""Where traces are stored: a SQLite file path, or a PostgreSQL URL.

    tavo.sqlite3                                 a SQLite file
    postgresql://user@host:5432/dbname           a PostgreSQL database
    postgresql://user:secret@host/dbname         (the password is never printed)

Locations are shown to people only through ``describe`` and ``mask_text``, so a
password given in a URL stays out of messages and stored traces.
"""

from __future__ import annotations

import os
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


def secrets_of(location: object) -> list[str]:
    """The passwords a location carries (in the user part or as a parameter),
    in the forms they can take in text: as given, and percent-decoded."""
    if not is_server_url(location):
        return []
    parts = urllib.parse.urlsplit(str(location))
    found = []
    netloc = parts.netloc.rpartition("@")[0]
    if ":" in netloc:
        found.append(netloc.split(":", 1)[1])
    for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        if key == "password":
            found.append(urllib.parse.quote(value, safe=""))
            found.append(value)
    secrets = set()
    for secret in found:
        secrets.update((secret, urllib.parse.unquote(secret)))
    secrets.discard("")
    return sorted(secrets, key=len, reverse=True)  # longest first: one may contain another


def mask_text(text: str, location: object) -> str:
    """``text`` with every password of ``location`` replaced by ***."""
    for secret in secrets_of(location):
        text = text.replace(secret, MASK)
    return text


def describe(location: object) -> str:
    """The location as it may be printed: a URL with its password masked."""
    if not is_server_url(location):
        return os.fspath(location) if isinstance(location, os.PathLike) else str(location)
    parts = urllib.parse.urlsplit(str(location))
    user, at, host = parts.netloc.rpartition("@")
    if at and ":" in user:
        user = user.split(":", 1)[0] + ":" + MASK
    query = urllib.parse.urlencode(
        [(key, MASK if key == "password" else value)
         for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)],
        safe="*")
    masked = parts._replace(netloc=f"{user}{at}{host}", query=query)
    return mask_text(urllib.parse.urlunsplit(masked), location)
