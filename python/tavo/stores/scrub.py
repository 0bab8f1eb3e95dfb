"""Keeping a store's password out of the documents saved into it.

A pytest run started with ``--tavo-db postgresql://user:secret@host/db`` has the
URL in its sys.argv, which every trace document records as its command line.
"""

from __future__ import annotations

import msgpack

from tavo.stores.location import describe, mask_text, secrets_of


def scrub_command_line(blob: bytes, location: str) -> bytes:
    """The document with ``location``'s password masked in its recorded command
    line. Only that entry is rewritten; the rest of the bytes are kept as they are."""
    secrets = [secret.encode("utf-8", "surrogateescape") for secret in secrets_of(location)]
    if not any(secret in blob for secret in secrets):
        return blob
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, unicode_errors="surrogateescape",
                                max_buffer_size=max(len(blob), 1))
    unpacker.feed(blob)
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            start = unpacker.tell()
            if key != "command_line_args":
                unpacker.skip()
                continue
            args = unpacker.unpack()
            if not isinstance(args, list):
                return blob
            masked = [mask_text(arg.replace(location, describe(location)), location)
                      if isinstance(arg, str) else arg for arg in args]
            encoded = msgpack.packb(masked, unicode_errors="surrogateescape")
            return blob[:start] + encoded + blob[unpacker.tell():]
    except (ValueError, msgpack.UnpackException):
        pass  # not a document this could read: stored as it is
    return blob
