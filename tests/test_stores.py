"""Both trace stores (a SQLite file, a PostgreSQL database on a throwaway server)
through the same calls and commands, grouped by the fault each test would catch."""

import contextlib
import hashlib
import json
import os
import pty
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import msgpack
import psycopg
import pytest

from tavo import db, stores
from tavo.stores import StoreError, TraceQuery, sqlite_schema

from test_cli import assert_one_line_error, tavo
from test_host_db import document, record


def saved(location, label, source="cli", saved_at=None, records=1):
    """Store a document labelled ``label``; with ``saved_at``, as a copy saved then."""
    blob = document(source=source, args=[label], main=[record("f", "call")] * records)
    trace_id = f"trc_{label}"
    if saved_at is None:
        db.save_trace_in_sqlite(location, trace_id, timeout=5, msgpack=blob)
    else:
        summary = {"trace_id": trace_id, "saved_at": saved_at, "source": source,
                   "records": records, "size": len(blob), "label": label}
        with stores.open_store(location) as store:
            store.ensure(timeout=5)
            store.insert_copies([(summary, blob)], timeout=5)
    return trace_id, blob


def contents(location):
    with stores.open_store(location) as store:
        return [(s["trace_id"], s["saved_at"], s["label"], blob)
                for s, blob in store.load_rows([s["id"] for s in store.summaries()])]


# Saving, listing and loading behave the same on both stores.

def test_saves_are_listed_filtered_and_loaded(store_location):
    now = time.time()
    saved(store_location, "tests/a.py::test_one", "pytest", saved_at=now - 3 * 86400)
    saved(store_location, "tests/a.py::test_two", "pytest", saved_at=now - 3600)
    saved(store_location, "tests/b.py::test_[x]", "pytest", saved_at=now - 60)
    trace_id, blob = saved(store_location, "app.py", records=3)
    listed = db.list_traces(store_location)  # oldest first, as the engine's callers expect
    assert [t["label"] for t in listed][-1] == "app.py" and len(listed) == 4
    [(summary, loaded)] = db.load_traces(store_location, trace_id)
    assert loaded == blob and summary["records"] == 3 and summary["size"] == len(blob)

    def labels(**query):
        with stores.open_store(store_location) as store:
            return [s["label"] for s in store.summaries(TraceQuery(**query))]

    assert labels() == ["app.py", "tests/b.py::test_[x]", "tests/a.py::test_two",
                        "tests/a.py::test_one"]  # newest first
    assert labels(label="tests/a.py::*") == ["tests/a.py::test_two", "tests/a.py::test_one"]
    assert labels(label="tests/?.py::test_[x]") == ["tests/b.py::test_[x]"]  # [ is literal
    assert labels(label="TESTS/*") == []  # case counts, in both stores
    assert labels(label="%") == []  # only * and ? are wildcards
    assert labels(source="pytest", limit=2) == ["tests/b.py::test_[x]", "tests/a.py::test_two"]
    assert labels(since=now - 2 * 3600) == ["app.py", "tests/b.py::test_[x]",
                                            "tests/a.py::test_two"]


def test_run_traces_and_show_on_both_stores(store_location, tmp_path):
    saved(store_location, "tests/a.py::test_old", "pytest", saved_at=time.time() - 86400)
    (tmp_path / "app.py").write_text("def add(a, b):\n    return a + b\nadd(1, 2)\n")
    assert tavo("run", "--db", store_location, "app.py", cwd=tmp_path).returncode == 0
    result = tavo("traces", "--db", store_location, "--since", "2h", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    header, row = result.stdout.strip().splitlines()
    assert row.split()[3:5] == ["cli", "4"] and row.endswith("app.py")
    assert "1 trace shown" in result.stderr and "store size" in result.stderr
    shown = tavo("show", row.split()[0], "--db", store_location, cwd=tmp_path)
    assert "-> __main__.add(a=1, b=2)" in shown.stdout
    assert "<- __main__.add returned 3" in shown.stdout
    # The commands that read whole documents work on either store too.
    exported = tavo("export", row.split()[0], "--format", "chrome", "--db", store_location,
                    cwd=tmp_path)
    assert exported.returncode == 0, exported.stderr
    assert any("add" in str(event.get("name")) for event in json.loads(exported.stdout)["traceEvents"])
    found = tavo("find", "add", "--db", store_location, cwd=tmp_path)
    assert found.returncode == 0 and "add" in found.stdout and "3" in found.stdout, found.stderr
    page = tavo("view", row.split()[0], "--db", store_location, "--html", tmp_path / "t.html",
                cwd=tmp_path)
    assert page.returncode == 0 and (tmp_path / "t.html").stat().st_size > 0, page.stderr
    result = tavo("traces", "--db", store_location, "--label", "tests/*", "--limit", "5",
                  cwd=tmp_path)
    listed = [line.split()[0] for line in result.stdout.splitlines()[1:]]
    assert listed == ["trc_tests/a.py::test_old"]
    assert_one_line_error(tavo("traces", "--db", store_location, "--since", "soon", cwd=tmp_path),
                          "not a date")


# A database that is not a tavo store of this version is refused and left unchanged.

def foreign_traces_table(location):
    if stores.is_server_url(location):
        with psycopg.connect(location, autocommit=True) as conn:
            conn.execute("CREATE TABLE traces (x integer)")
            conn.execute("INSERT INTO traces VALUES (1)")
    else:
        with sqlite3.connect(location) as conn:
            conn.execute("CREATE TABLE traces (x)")
            conn.execute("INSERT INTO traces VALUES (1)")


def newer_schema(location):
    db.ensure_database(location, timeout=5)
    if stores.is_server_url(location):
        with psycopg.connect(location, autocommit=True) as conn:
            conn.execute("UPDATE tavo_schema SET version = version + 1")
    else:
        with contextlib.closing(sqlite3.connect(location)) as conn:  # the log written back
            conn.execute(f"PRAGMA user_version = {sqlite_schema.VERSION + 1}")


def snapshot(location):
    if not stores.is_server_url(location):
        with open(location, "rb") as file:
            return hashlib.sha256(file.read()).hexdigest()
    with psycopg.connect(location) as conn:
        columns = conn.execute(
            "SELECT string_agg(table_name || ':' || column_name, ','"
            " ORDER BY table_name, column_name) FROM information_schema.columns"
            " WHERE table_schema = 'public'").fetchone()[0]
        rows = conn.execute("SELECT count(*) FROM traces").fetchone()[0]
        version = (conn.execute("SELECT max(version) FROM tavo_schema").fetchone()[0]
                   if conn.execute("SELECT to_regclass('tavo_schema')").fetchone()[0] else None)
        return columns, rows, version


# (A foreign SQLite file is refused by the SQLite store's own checks, tested with them.)
@pytest.mark.parametrize("store_location, make", [("sqlite", newer_schema),
                                                  ("postgresql", newer_schema),
                                                  ("postgresql", foreign_traces_table)],
                         indirect=["store_location"])
def test_foreign_or_newer_databases_are_refused_unchanged(store_location, make, tmp_path):
    make(store_location)
    (tmp_path / "app.py").write_text("print('ran')\n")
    before = snapshot(store_location)
    with pytest.raises(db.NotATraceDatabase, match="left unchanged|not a tavo"):
        db.save_trace_in_sqlite(store_location, "trc_X", timeout=5, msgpack=document())
    with pytest.raises(db.NotATraceDatabase):
        db.list_traces(store_location)
    assert_one_line_error(tavo("run", "--db", store_location, "app.py", cwd=tmp_path),
                          "left unchanged")
    assert snapshot(store_location) == before


# Saving waits for another connection's lock up to the busy timeout, then fails loudly.

def test_postgresql_save_waits_for_a_lock_then_fails(postgres_url):
    db.ensure_database(postgres_url, timeout=5)
    locker = psycopg.connect(postgres_url)
    locker.execute("LOCK TABLE traces IN ACCESS EXCLUSIVE MODE")
    started = time.monotonic()
    with pytest.raises(StoreError, match="could not save trace trc_W .*busy timeout"):
        db.save_trace_in_sqlite(postgres_url, "trc_W", timeout=1, msgpack=document())
    assert time.monotonic() - started >= 0.9
    release = threading.Timer(0.5, locker.commit)
    release.start()
    db.save_trace_in_sqlite(postgres_url, "trc_W", timeout=30, msgpack=document())
    release.join()  # the commit may still be reading its reply when the save is through
    locker.close()
    assert [t["trace_id"] for t in db.list_traces(postgres_url)] == ["trc_W"]


# The first users of an empty PostgreSQL database all get the schema, made once.

def test_schema_made_by_another_while_waiting_for_the_creation_lock(postgres_url):
    from tavo.stores import postgres

    with psycopg.connect(postgres_url) as creator, ThreadPoolExecutor(1) as pool:
        creator.execute("SELECT pg_advisory_xact_lock(%s)", (postgres._SCHEMA_LOCK,))
        first_open = pool.submit(db.ensure_database, postgres_url, timeout=30)
        while not creator.execute("SELECT count(*) FROM pg_locks WHERE NOT granted").fetchone()[0]:
            time.sleep(0.01)  # until the first open waits for the lock
        for statement in postgres._SCHEMA:
            creator.execute(statement)
        creator.commit()
        first_open.result()
    assert snapshot(postgres_url)[1:] == (0, postgres.SCHEMA_VERSION)


# Passwords in a URL never appear in output or in stored documents.

def test_url_passwords_are_masked():
    url = "postgresql://ci:s3cr%40t@db.example:5432/traces?sslmode=require&password=other"
    shown = stores.describe(url)
    assert shown == "postgresql://ci:***@db.example:5432/traces?sslmode=require&password=***"
    assert stores.mask_text("failed for s3cr@t and s3cr%40t and other", url) == \
        "failed for *** and *** and ***"
    assert stores.describe("tavo.sqlite3") == "tavo.sqlite3"
    for mistyped, shown in (("postgresql://u:s3cr3t@[::1/d", "postgresql://u:***@[::1/d"),
                            ("postgresql://u:s3?cr@t@h/d", "postgresql://u:***@h/d"),
                            ("postgresql://h/d?password=s3@x", "postgresql://h/d?password=***")):
        assert stores.describe(mistyped) == shown
    assert stores.absolute(url) == url  # a URL is not a path below the working directory


def test_passwords_stay_out_of_output_and_documents(postgres, postgres_url, tmp_path):
    url = postgres_url.replace("tavo@", "tavo:Pa55-secret@")
    (tmp_path / "test_a.py").write_text("def test_a():\n    assert True\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             "--tavo", f"--tavo-db={url}", "test_a.py"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    [summary] = db.list_traces(postgres_url)
    [(_, blob)] = db.load_traces(postgres_url, summary["trace_id"])
    args = db.decode_document(blob)["command_line_args"]
    assert f"--tavo-db={stores.describe(url)}" in args, args
    assert summary["label"] == "test_a.py::test_a"
    assert b"Pa55-secret" not in blob
    outputs = [tavo("traces", "--db", url, cwd=tmp_path),
               tavo("show", "trc_none", "--db", url, cwd=tmp_path),
               tavo("copy", url, tmp_path / "copy.sqlite3", cwd=tmp_path),
               tavo("prune", "--db", url, "--keep", "0", "--dry-run", cwd=tmp_path),
               tavo("find", "nothing", "--db", url, cwd=tmp_path),
               tavo("export", "trc_none", "--format", "json", "--db", url, cwd=tmp_path),
               tavo("traces", "--db", url.replace(str(postgres.port), "1"), cwd=tmp_path)]
    for output in outputs:
        assert "***" in output.stdout + output.stderr
        assert "Pa55-secret" not in output.stdout + output.stderr


# Each way a store is named: config, a mistyped URL, a child's and a test's failed save
# and the log line of tavo.profile() (the saving program drops the table first).
@pytest.mark.parametrize("argv, message", [
    (["-m", "tavo", "config"], "db  "), (["-m", "tavo", "config", "--json", "--db", "URL"], "db"),
    (["-m", "tavo", "traces", "--db", "postgresql://tavo:Pa55-secret@[::1/d"], "cannot read"),
    (["-m", "tavo", "run", "--db", "URL", "app.py"], " of process "),
    (["-m", "pytest", "-p", "no:cacheprovider", "--tavo", "--tavo-db=URL", "test_drop.py"],
     "this test could not be saved in "),
    (["-c", "import logging, tavo\nlogging.basicConfig()\ntry:\n"
      "    with tavo.profile(db_path='URL'):\n        import drop; 1 / 0\n"
      "except ZeroDivisionError:\n    pass"], "could not save trace ")])
def test_every_message_naming_a_store_masks_its_password(argv, message, postgres_url, tmp_path):
    url = postgres_url.replace("tavo@", "tavo:Pa55-secret@")
    db.ensure_database(url, timeout=5)
    (tmp_path / "drop.py").write_text(f"import psycopg\nwith psycopg.connect({postgres_url!r})"
                                      " as c:\n    c.execute('DROP TABLE traces')")
    (tmp_path / "test_drop.py").write_text("def test_drop():\n    import drop\n")
    (tmp_path / "app.py").write_text("import subprocess, sys\n"
                                     "subprocess.run([sys.executable, 'drop.py'])")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    result = subprocess.run([sys.executable] + [arg.replace("URL", url) for arg in argv],
                            cwd=tmp_path, env={**env, "TAVO_DB": url}, capture_output=True,
                            text=True, timeout=120)
    text = result.stdout + result.stderr
    assert "Pa55-secret" not in text, text
    assert any(message in line and "tavo:***@" in line for line in text.splitlines()), text


# Copying stores nothing twice, in either direction.

@pytest.mark.parametrize("direction", ["sqlite to postgresql", "postgresql to sqlite"])
def test_copy_is_idempotent(direction, postgres_url, tmp_path):
    sqlite_path = str(tmp_path / "runner.sqlite3")
    source, destination = ((sqlite_path, postgres_url) if direction.startswith("sqlite")
                           else (postgres_url, sqlite_path))
    for label in ("one", "two"):
        saved(source, label)
    saved(source, "one")  # the same trace id saved twice: two documents
    saved(destination, "already")
    first = tavo("copy", source, destination, cwd=tmp_path)
    assert first.returncode == 0 and "copied 3 traces" in first.stderr, first.stderr
    second = tavo("copy", source, destination, cwd=tmp_path)
    assert "copied 0 traces" in second.stderr and "3 already there" in second.stderr
    already = [c for c in contents(destination) if c[0] == "trc_already"]
    assert sorted(contents(destination)) == sorted(contents(source) + already)
    assert_one_line_error(tavo("copy", source, source, cwd=tmp_path), "both")
    assert_one_line_error(tavo("copy", tmp_path / "missing.sqlite3", destination, cwd=tmp_path),
                          "no trace database")


# Dropped-record counts and test outcomes are kept by both stores, and copied.

@pytest.mark.parametrize("direction", ["sqlite to postgresql", "postgresql to sqlite"])
def test_dropped_records_and_outcomes_are_kept_and_copied(direction, postgres_url, tmp_path):
    sqlite_path = str(tmp_path / "runner.sqlite3")
    source, destination = ((sqlite_path, postgres_url) if direction.startswith("sqlite")
                           else (postgres_url, sqlite_path))
    db.save_trace_in_sqlite(source, "trc_lossy", timeout=5, msgpack=document(args=["t::a"]),
                            dropped_records=7)
    saved(source, "t::b")
    assert db.set_outcome(source, "t::a", "failed") and db.set_outcome(source, "t::b", "passed")
    assert not db.set_outcome(source, "t::none", "passed")
    assert tavo("copy", source, destination, cwd=tmp_path).returncode == 0
    for location in (source, destination):
        kept = {s["label"]: (s["dropped_records"], s["outcome"]) for s in db.list_traces(location)}
        assert kept == {"t::a": (7, "failed"), "t::b": (None, "passed")}, location


def test_postgresql_table_of_an_earlier_tavo_gets_the_new_columns(postgres_url):
    with psycopg.connect(postgres_url, autocommit=True) as conn:
        conn.execute("CREATE TABLE tavo_schema (version integer NOT NULL)")
        conn.execute("INSERT INTO tavo_schema VALUES (1)")
        conn.execute("CREATE TABLE traces (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
                     " trace_id text NOT NULL, saved_at double precision NOT NULL, source text,"
                     " records bigint, size bigint NOT NULL, label text, msgpack bytea NOT NULL)")
        conn.execute("INSERT INTO traces (trace_id, saved_at, size, label, msgpack)"
                     " VALUES ('trc_old', 1, 1, 'old', '\\x80')")
    assert [(s["label"], s["outcome"]) for s in db.list_traces(postgres_url)] == [("old", None)]
    saved(postgres_url, "new")
    assert db.set_outcome(postgres_url, "new", "passed")
    assert [(s["label"], s["outcome"]) for s in db.list_traces(postgres_url)] == [
        ("old", None), ("new", "passed")]


# Pruning deletes what it is told to, keeps the rest, and gives the space back.

def test_prune_deletes_old_traces_and_reclaims_space(store_location, tmp_path):
    now = time.time()
    bulky = os.urandom(2_000_000)  # does not compress, so the space is really taken
    for days, label in ((30, "tests/a::old"), (20, "tests/a::older"), (10, "tests/b::old"),
                        (0, "tests/a::new")):
        blob = msgpack.packb({"command_line_args": [label], "meta": {"source": "pytest"},
                              "frames_of_interest": [], "padding": bulky})
        with stores.open_store(store_location) as store:
            store.ensure(timeout=5)
            store.insert_copies([({"trace_id": f"trc_{label}", "saved_at": now - days * 86400,
                                   "source": "pytest", "records": 0, "size": len(blob),
                                   "label": label}, blob)], timeout=5)
    assert_one_line_error(tavo("prune", "--db", store_location, cwd=tmp_path), "--older-than")
    result = tavo("prune", "--db", store_location, "--older-than", "15", "--label", "tests/a::*",
                  cwd=tmp_path)
    assert "deleted 2 traces" in result.stderr, result.stderr
    result = tavo("prune", "--db", store_location, "--keep", "1", cwd=tmp_path)
    assert "deleted 1 trace " in result.stderr, result.stderr
    assert [c[2] for c in contents(store_location)] == ["tests/a::new"]
    with stores.open_store(store_location) as store:
        size = store.total_size()
    if stores.is_server_url(store_location):
        # PostgreSQL keeps the freed pages for new rows: 4 MB more fits in them.
        with stores.open_store(store_location) as store:
            store.insert_copies([({"trace_id": "trc_big", "saved_at": now, "source": None,
                                   "records": 0, "size": 1, "label": "big"}, bulky + bulky)],
                                timeout=5)
            assert store.total_size() <= size + 1_000_000
    else:
        assert size < 3_000_000  # three of four documents' space went back to the file system


# A child forked after a save saves on its own connection and leaves the parent's alone.

def test_forked_child_does_not_disturb_the_parent_connection(store_location, tmp_path):
    script = tmp_path / "fork.py"
    script.write_text(textwrap.dedent(f"""
        import os, sys
        sys.path[:0] = {sys.path!r}
        from tavo import db
        from test_host_db import document
        url = {store_location!r}
        db.save_trace_in_sqlite(url, "trc_parent1", timeout=5, msgpack=document())
        pid = os.fork()
        if pid == 0:
            db.save_trace_in_sqlite(url, "trc_child", timeout=5, msgpack=document())
        else:
            assert os.waitpid(pid, 0)[1] == 0
            db.save_trace_in_sqlite(url, "trc_parent2", timeout=5, msgpack=document())
    """))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert [t["trace_id"] for t in db.list_traces(store_location)] == ["trc_parent1", "trc_child",
                                                                     "trc_parent2"]


# A writer killed in the middle of a save leaves its pages in the log: readers still read.

KILLED_WRITER = """
import os, signal, sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("PRAGMA cache_size = 2")  # the new pages reach the file before the commit
conn.execute("BEGIN IMMEDIATE")
conn.execute("INSERT INTO traces (trace_id, saved_at, size) VALUES ('trc_half', 0, 1)")
conn.execute("INSERT INTO documents (id, data) VALUES (last_insert_rowid(), ?)",
             (os.urandom(4 << 20),))
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("command", ["traces --db DB", "show last --db DB",
                                     "prune --keep 0 --db DB", "copy DB COPY"])
def test_sqlite_store_is_read_after_a_writer_was_killed_mid_save(command, tmp_path):
    location = str(tmp_path / "traces.sqlite3")
    saved(location, "before")
    writer = subprocess.run([sys.executable, "-c", KILLED_WRITER, location], timeout=60)
    assert writer.returncode == -9 and os.path.getsize(location + "-wal") > 4 << 20
    args = command.replace("DB", location).replace("COPY", str(tmp_path / "copy.sqlite3"))
    result = tavo(*args.split(), cwd=tmp_path)
    assert result.returncode == 0 and "trc_half" not in result.stdout, result.stderr


# prune and copy wait for a lock as long as the busy-timeout setting says, as run does.

@contextlib.contextmanager
def writers_locked_out(location):
    """Another connection holds the store's write lock (readers may still read)."""
    if stores.is_server_url(location):
        with psycopg.connect(location) as conn:
            conn.execute("LOCK TABLE traces IN EXCLUSIVE MODE")
            yield
    else:
        with contextlib.closing(sqlite3.connect(location, isolation_level=None)) as conn:
            conn.execute("BEGIN IMMEDIATE")
            yield


@pytest.mark.parametrize("setting", ["TAVO_BUSY_TIMEOUT", "pyproject.toml"])
def test_prune_and_copy_take_the_busy_timeout_setting(setting, store_location, tmp_path,
                                                      monkeypatch):
    source = str(tmp_path / "source.sqlite3")
    saved(source, "copied")
    saved(store_location, "locked")
    if setting == "pyproject.toml":
        (tmp_path / setting).write_text("[tool.tavo]\nbusy-timeout = 1\n")
    else:
        monkeypatch.setenv(setting, "1")
    with writers_locked_out(store_location):
        for args in (["prune", "--keep", "0", "--db", store_location],
                     ["copy", source, store_location]):
            started = time.monotonic()
            assert_one_line_error(tavo(*args, cwd=tmp_path))
            assert time.monotonic() - started < 20, args  # not the default 60 s


# prune shows what would go before it goes, and asks when it is more than a handful.

def test_prune_can_be_looked_at_first_and_asks_before_deleting_many(store_location, tmp_path):
    from tavo.cli.prune import HANDFUL

    for index in range(HANDFUL + 1):
        saved(store_location, f"tests/t.py::test_{index}")
    prune = ("prune", "--db", store_location, "--keep", "0")
    dry = tavo(*prune, "--dry-run", cwd=tmp_path)
    assert dry.returncode == 0 and len(dry.stdout.splitlines()) == HANDFUL + 1, dry.stderr
    assert f"would delete {HANDFUL + 1} traces (" in dry.stderr
    assert_one_line_error(tavo(*prune, cwd=tmp_path), "--yes")  # no terminal to ask
    for answer, left in (("n", HANDFUL + 1), ("y", 0)):
        main, terminal = pty.openpty()
        os.write(main, f"{answer}\n".encode())
        result = tavo(*prune, cwd=tmp_path, stdin=terminal)
        os.close(main), os.close(terminal)
        assert "[y/N]" in result.stderr
        assert len(db.list_traces(store_location)) == left, result.stderr


# Every command matches --label the same way: * and ? are wildcards, a bracket is itself.

def test_label_patterns_match_alike_in_every_command(store_location, tmp_path):
    calls = [record("f", "call"), record("f", "return")]
    for label in ("test_lab.py::test_p[a_b]", "test_lab.py::test_pa"):
        db.save_trace_in_sqlite(store_location, f"trc_{label}", timeout=5,
                                msgpack=document(args=[label], main=calls))
    pattern = "test_lab.py::test_p[a_b]"
    outputs = {command[0]: tavo(*command, "--label", pattern, "--db", store_location,
                                cwd=tmp_path).stdout
               for command in (["traces"], ["find", "f"], ["prune", "--keep", "0", "--dry-run"])}
    for command, output in outputs.items():
        assert "test_p[a_b]" in output and "test_pa" not in output, (command, output)


# copy names the store at fault, copies every row it can and counts what it really copied.

def test_copy_from_a_damaged_file_copies_the_readable_rows(store_location, tmp_path):
    source = str(tmp_path / "damaged.sqlite3")
    for label in ("one", "two", "three"):
        if label == "two":
            with contextlib.closing(sqlite3.connect(source)) as conn:
                damaged_page = conn.execute("PRAGMA page_count").fetchone()[0] + 5
        db.save_trace_in_sqlite(source, f"trc_{label}", timeout=5, msgpack=document(
            args=[label], main=[record("f", "call", locals={"pad": os.urandom(60_000)})]))
    with contextlib.closing(sqlite3.connect(source)) as conn:  # the log written into the file
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    with open(source, "r+b") as file:  # a page inside the second document is overwritten
        file.seek((damaged_page - 1) * 4096)
        file.write(b"\xff" * 4096)
    result = tavo("copy", source, store_location, cwd=tmp_path)
    assert result.returncode == 1
    bad_row, last = result.stderr.splitlines()
    assert bad_row.startswith(f"tavo: row 2 of {source} (trace trc_two): cannot be read")
    assert "copied 2 traces" in last and "1 left out" in last
    assert sorted(t["trace_id"] for t in db.list_traces(store_location)) == ["trc_one",
                                                                             "trc_three"]


def test_copy_interrupted_after_a_commit_counts_what_was_copied(store_location, tmp_path,
                                                                monkeypatch, capsys):
    from tavo.cli import copy, main
    from tavo.stores.postgres import PostgresStore

    source = str(tmp_path / "source.sqlite3")
    for index in range(6):
        saved(source, f"t{index}")
    monkeypatch.setattr(copy, "_BATCH_ROWS", 2)
    commits = []
    if stores.is_server_url(store_location):
        insert = PostgresStore.insert_copies

        def interrupted(self, rows, *, timeout):
            insert(self, rows, timeout=timeout)
            commits.append(rows)
            if len(commits) == 2:
                raise KeyboardInterrupt
        monkeypatch.setattr(PostgresStore, "insert_copies", interrupted)
    else:
        class Interrupted(sqlite3.Connection):  # Ctrl-C lands just after the second COMMIT
            copying = False  # of a transaction that copies documents

            def execute(self, sql, *args):
                self.copying = self.copying or sql.startswith("INSERT INTO documents")
                cursor = super().execute(sql, *args)
                if sql == "COMMIT" and self.copying:
                    commits.append(sql)
                    if len(commits) == 2:
                        raise KeyboardInterrupt
                return cursor

            def executemany(self, sql, *args):
                self.copying = self.copying or sql.startswith("INSERT INTO documents")
                return super().executemany(sql, *args)
        connect = sqlite3.connect
        monkeypatch.setattr(sqlite3, "connect",
                            lambda *args, **kwargs: connect(*args, factory=Interrupted, **kwargs))
    try:
        assert main(["copy", source, store_location]) == 130
    except KeyboardInterrupt:
        pytest.fail("the interrupt came out of copy")
    assert capsys.readouterr().err.startswith("tavo: copy interrupted: 4 traces (")
    assert len(db.list_traces(store_location)) == 4


def test_copy_into_postgresql_names_the_rows_it_cannot_take_as_they_are(postgres_url, tmp_path):
    source = str(tmp_path / "source.sqlite3")
    for label in ("first", "nul\0label", "bad records", "last"):
        saved(source, label)
    with contextlib.closing(sqlite3.connect(source)) as conn, conn:
        conn.execute("UPDATE traces SET records = 'many' WHERE label = 'bad records'")
    result = tavo("copy", source, postgres_url, cwd=tmp_path)
    nul, refused, last = result.stderr.splitlines()
    assert nul.startswith(f"tavo: row 2 of {source} (trace trc_nul\\x00label): copied as")
    assert "its trace_id and label held NUL characters" in nul and "U+FFFD" in nul
    assert refused.startswith(f"tavo: row 3 of {source} (trace trc_bad records): refused by")
    assert "copied 3 traces" in last and "1 left out" in last
    assert [t["label"] for t in db.list_traces(postgres_url)] == ["first", "nul\ufffdlabel",
                                                                  "last"]
