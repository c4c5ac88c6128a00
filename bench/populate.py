#!/usr/bin/env python3
"""Fills a stand-in store with COUNT providers as provctl -register leaves them, in one
transaction: through provctl itself that would take one run, and three commits, a provider.

  populate.py PROVCTL STORE COUNT
"""
import os
import sqlite3
import subprocess
import sys


def name_of(i):
    return f"Benchmark Key Storage Provider {i:06d}"


def units(text):
    # The store keeps texts as 32-bit code units in the machine's (little-endian) order.
    return text.encode("utf-32-le")


def populate(provctl, store, count):
    for suffix in ("", "-lock"):
        if os.path.exists(store + suffix):
            os.remove(store + suffix)
    # provctl makes the store and its first provider, so the schema is the store's own.
    subprocess.run([provctl, "-register", name_of(0), name_of(0) + ".dll", "Benchmark"],
                   env=dict(os.environ, CNG_STORE=store), check=True)
    db = sqlite3.connect(store)
    function = db.execute("SELECT id FROM context_function").fetchone()[0]
    with db:
        for i in range(1, count):
            name = name_of(i)
            provider = db.execute("INSERT INTO provider (name, image) VALUES (?, ?)",
                                  (units(name), units(name + ".dll"))).lastrowid
            db.execute("INSERT INTO provider_alias VALUES (?, 0, ?)", (provider, units("Benchmark")))
            db.execute("INSERT INTO image_interface VALUES (?, 0, 65537, 1)", (provider,))
            db.execute("INSERT INTO image_function VALUES (?, 0, 0, ?)",
                       (provider, units("KEY_STORAGE")))
            db.execute("INSERT INTO context_provider VALUES (?, ?, ?)",
                       (function, units(name), i))
    db.close()


if __name__ == "__main__":
    populate(sys.argv[1], sys.argv[2], int(sys.argv[3]))
