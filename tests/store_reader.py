"""Reads a stand-in store file directly, as a check beside what provctl itself reports."""
import sqlite3


def _text(blob):
    # Texts are kept as 32-bit code units in the machine's (little-endian) order.
    return bytes(blob).decode("utf-32-le")


def connect(store):
    # Read-only and immutable, as provctl reads it: no lock taken, nothing beside it looked at or
    # rolled back, so that nothing here can mend what provctl would find.
    return sqlite3.connect(f"file:{store}?mode=ro&immutable=1", uri=True)


def integrity(store):
    # Closed here and now, not left to the garbage collector.
    db = connect(store)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def registrations(store):
    """{name: (image, [aliases], [(interface, flags, [functions])])} of every provider."""
    db = connect(store)
    try:
        found = {}
        for pid, name, image in db.execute("SELECT id, name, image FROM provider ORDER BY id"):
            aliases = [_text(a) for (a,) in db.execute(
                "SELECT alias FROM provider_alias WHERE provider = ? ORDER BY position", (pid,))]
            interfaces = []
            for position, interface, flags in db.execute(
                    "SELECT position, interface, flags FROM image_interface WHERE provider = ? "
                    "ORDER BY position", (pid,)):
                functions = [_text(f) for (f,) in db.execute(
                    "SELECT name FROM image_function WHERE provider = ? AND interface_position = ? "
                    "ORDER BY position", (pid, position))]
                interfaces.append((interface, flags, functions))
            found[_text(name)] = (_text(image), aliases, interfaces)
        return found
    finally:
        db.close()


def key_storage(store):
    """The providers of the local "KEY_STORAGE" function, in order."""
    db = connect(store)
    try:
        return [_text(p) for (p,) in db.execute(
            "SELECT p.provider FROM context_provider p JOIN context_function f "
            "ON f.id = p.function WHERE f.name = ? ORDER BY p.position",
            ("KEY_STORAGE".encode("utf-32-le"),))]
    finally:
        db.close()


def state(store):
    """{name: (registered, in KEY_STORAGE)} of every name the store holds either way."""
    registered = registrations(store)
    listed = key_storage(store)
    return {name: (name in registered, name in listed) for name in set(registered) | set(listed)}


def states_along(before, steps):
    """The states a run may leave that was cut after any whole number of its calls: the state
    before it, then each step's (name, (registered, in KEY_STORAGE)) applied in turn, a name in
    neither no longer held."""
    states = [dict(before)]
    for name, after in steps:
        changed = dict(states[-1], **{name: after})
        states.append({k: v for k, v in changed.items() if v != (False, False)})
    return states


KEY_STORAGE_INTERFACE = [(0x00010001, 1, ["KEY_STORAGE"])]


def whole(registration, image, alias):
    """Whether a registration holds exactly what provctl -register gives it."""
    return registration == (image, [alias], KEY_STORAGE_INTERFACE)
