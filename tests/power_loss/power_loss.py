#!/usr/bin/env python3
"""Power-loss test of the patch job: what a disk holds when the power goes at
a chosen moment of a fresh install (the first creation of game.db included)
or of an update, and whether one more run repairs it.

A power loss keeps only what reached the disk. The edition lives on an ext4
file system in an image file, attached to a loop device with direct I/O, so
the image file holds exactly what the device was given. The file system is
mounted with a long journal commit interval, and the kernel writes unsynced
data back only once it is older than vm.dirty_expire_centisecs (30 s unless
changed), longer than a run: so what is on the device came from the job's own
syncs (or from the kernel writing back early, under memory pressure, which a
real disk can hold as well). At each moment the job (qvl_patch_runner) is
stopped with SIGSTOP; once every thread is stopped and the device is idle,
the image is copied: that copy is the disk the power loss leaves.
The writeback variant lets the kernel's flusher in, as it may come at any
moment: before the copy, the data pages of game.db-wal alone are written
back (sync_file_range: no journal commit comes with them, so a rename or a
file size not yet committed stays off the disk). Its runs start from a log
that SQLite has restarted after a checkpoint, as a large edition's run leaves
it every thousand pages: commits then overwrite blocks of the log that are
already on the disk, so a record written back is there whether or not the
rename it describes is. Then, on the copy:
  1. e2fsck -fy (a journal replay and count fixes are expected; anything it
     cannot fix is a failure);
  2. every game.db record against the bytes on the image: each file row's
     size and hash, and each chunk row's bytes against the edition's own
     chunk of that identity (the record of a file that the target edition
     no longer lists may outlive the file: the job deletes obsolete files
     before their records, and the next run removes the record; the other
     way round would leave a file that no run deletes); every bundle under
     its final name against the served bundle (the job keeps a bundle's
     front up to the end of the last chunk it reads from it, so the bytes
     must be the served ones and end where a chunk of that bundle ends);
  3. one more run of the job, which must end done, with the tree
     byte-identical to the edition and every record true.
A moment that fails takes up to three further runs, to say how many it needed.

The test changes no system setting (the commit interval is an option of its
own mount), attaches only loop devices it creates, mounts only under its own
work folder, and removes all of them on every way out. It cannot run without
root or loop devices: it then says why and exits 0.

  power_loss.py [--sample] [--only TEXT] [--build DIR] [--keep] [--seed N]

  --sample   13 moments (CI); the default is the full run, which prints
             a table of every moment and the totals
  --only     only the moments whose scenario or moment holds TEXT (say
             "written back", or "one-file")
  --build    the build folder with qvl_patch_runner and qvl_pack
             (default $QVL_BUILD_DIR or build/); missing tools are built
  --keep     keep the work folder (editions, logs)

Exit code 0 when every moment holds (or the test cannot run here), 1 when one
does not, 2 on a usage error.
"""
import argparse
import contextlib
import ctypes
import filecmp
import http.server
import json
import os
import select
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SLUG = "qvl"
IMAGE_BYTES = 256 << 20
# Longer than any run here: the journal is committed only when the job syncs.
COMMIT_SECONDS = 600
BOOKKEEPING = ("game.db", "game.db-wal", "game.db-shm", "game.db-journal", ".qvl_patch_incomplete")
# What a power loss may leave for e2fsck, besides damage: the journal to
# replay, counts to fix, orphans, and an extent tree it offers to make shorter
# or narrower (an optimisation of a sound tree, not a repair).
FSCK_EXPECTED = ("recovering journal", "free blocks count wrong", "free inodes count wrong",
                 "clearing orphaned inode", "truncating orphaned inode", "orphan file",
                 "padding at end of inode bitmap is not set",
                 "could be shorter.", "could be narrower.")


class CannotRun(Exception):
    """This machine cannot host the test (no root, no loop devices...)."""


def log(text):
    print(f"[power-loss {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def run(command, check=True, **options):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options)


# --- what this machine offers ------------------------------------------------

def writeback_note():
    """A note when the kernel may write unsynced data back within a run: the
    moments then see more on the disk than the job's syncs put there, which
    hides faults but never makes one up."""
    try:
        with open("/proc/sys/vm/dirty_expire_centisecs") as f:
            expire = int(f.read())
        with open("/proc/sys/vm/dirty_writeback_centisecs") as f:
            writeback = int(f.read())
    except (OSError, ValueError):
        return None
    if writeback == 0 or expire >= 1000:
        return None
    return (f"vm.dirty_expire_centisecs is {expire}: data left unsynced for {expire / 100:.1f} s may "
            "reach the disk on its own, so some moments may miss a fault")


def reason_not_to_run():
    if os.geteuid() != 0:
        return "it must run as root (loop devices and mounts)"
    if not os.path.exists("/dev/loop-control"):
        return "there are no loop devices (/dev/loop-control is missing)"
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount", "xxh128sum"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


# --- the machine state this run creates, undone on every way out ---------------

class Machine:
    """Loop devices, mounts and child processes of this run, removed in
    reverse order on exit, whatever the exit."""

    def __init__(self):
        self.loops = {}      # device -> backing image
        self.mounts = []     # mount points
        self.children = []   # Popen objects

    def attach(self, image, direct_io):
        options = ["--direct-io=on"] if direct_io else []
        for _ in range(20):  # others on this machine may take the free device first
            result = run(["losetup", "--find", "--show", *options, image], check=False)
            if result.returncode == 0:
                break
            time.sleep(0.25)
        else:
            raise CannotRun(f"no loop device could be attached: {result.stdout.strip()}")
        device = result.stdout.strip()
        self.loops[device] = image
        return device

    def detach(self, device):
        backing = f"/sys/block/{os.path.basename(device)}/loop/backing_file"
        image = self.loops.pop(device)
        try:
            with open(backing) as f:
                if os.path.realpath(f.read().strip()) != os.path.realpath(image):
                    return  # no longer ours: leave it alone
        except OSError:
            return
        for _ in range(50):
            if run(["losetup", "-d", device], check=False).returncode == 0:
                return
            time.sleep(0.1)

    def mount(self, device, point, options):
        os.makedirs(point, exist_ok=True)
        result = run(["mount", "-t", "ext4", "-o", options, device, point], check=False)
        if result.returncode != 0:
            raise CannotRun(f"the image cannot be mounted: {result.stdout.strip()}")
        self.mounts.append(point)

    def unmount(self, point):
        self.mounts.remove(point)
        for _ in range(50):
            if run(["umount", point], check=False).returncode == 0:
                return
            time.sleep(0.1)
        run(["umount", "-l", point], check=False)

    @contextlib.contextmanager
    def mounted(self, image, point, options, direct_io=True):
        """The image attached and mounted at point for the with-block."""
        device = self.attach(image, direct_io)
        try:
            self.mount(device, point, options)
            try:
                yield device
            finally:
                self.unmount(point)
        finally:
            self.detach(device)

    def spawn(self, command, output):
        child = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def end_child(self, child):
        if child.poll() is None:
            child.kill()  # a stopped process dies of SIGKILL too
        child.wait()
        self.children.remove(child)

    def release(self):
        for child in list(self.children):
            self.end_child(child)
        for point in reversed(list(self.mounts)):
            self.unmount(point)
        for device in list(self.loops):
            self.detach(device)


# --- editions and their server -------------------------------------------------

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the job's clients use it

    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a job stopped midway drops its connections


def start_server(root):
    handler = lambda *args, **kwargs: QuietHandler(*args, directory=root, **kwargs)
    server = QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def replaced_large_files(old, new):
    """The files of `new` that are synced one by one (1 MiB and more) and
    that `old` does not hold as they are, by path."""
    found = []
    for folder, _, names in os.walk(new):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, new)
            before = os.path.join(old, relative)
            if os.path.getsize(path) >= 1 << 20 and not (
                    os.path.isfile(before) and filecmp.cmp(before, path, shallow=False)):
                found.append(relative)
    return sorted(found)


def make_editions(pack, work, www, seed):
    """v1, v2 (v1 with changed, added and removed files) and v3 (v1 with only
    v2's first replaced large file), packed under www."""
    v1, v2, v3 = (os.path.join(work, "src", name) for name in ("v1", "v2", "v3"))
    run([pack, "generate", v1, "--seed", str(seed), "--large", "2:1M-3M", "--medium", "12:64K-512K",
         "--small", "40:1-16K", "--empty", "1", "--folders", "3"])
    run([pack, "mutate", v1, v2, "--seed", str(seed + 1), "--changed", "0.3", "--added", "4",
         "--removed", "4", "--added-size", "4K-512K", "--chunk-size", "64K"])
    replaced = replaced_large_files(v1, v2)
    if not replaced:
        raise RuntimeError(f"seed {seed} replaces no large file: pick another")
    shutil.copytree(v1, v3)
    shutil.copyfile(os.path.join(v2, replaced[0]), os.path.join(v3, replaced[0]))
    for name, source in (("v1", v1), ("v2", v2), ("v3", v3)):
        run([pack, "pack", source, os.path.join(www, name), "--chunk-size", "64K", "--bundle-size", "512K"])
    return {"v1": v1, "v2": v2, "v3": v3}, replaced


class Edition:
    """One packed version: its source tree, its served bundles, and for each
    chunk identity (crc, length) where its bytes lie in the source, and for
    each bundle where its chunks end in it."""

    def __init__(self, name, source, www):
        self.name, self.source = name, source
        self.chunks_dir = os.path.join(www, name, "chunks")
        with open(os.path.join(www, name, "manifest.json")) as f:
            manifest = json.load(f)["manifest"]
        self.chunk_places = {}
        self.chunk_ends = {}
        self.paths = {entry["path"] for entry in manifest}
        for entry in manifest:
            for chunk in entry.get("chunks", []):
                self.chunk_places[(chunk["crc"], chunk["length"])] = (entry["path"], chunk["offset"])
                end = chunk["bundle_offset"] + chunk["length_in_bundle"]
                self.chunk_ends.setdefault(chunk["bundle_crc"], set()).add(end)


# --- one moment ----------------------------------------------------------------

IN_CREATE = 0x100
libc = ctypes.CDLL(None, use_errno=True)


def watch_creation(folder):
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    return fd


def wait_created(fd, name, child, limit=30.0):
    """True once `name` is created in the watched folder."""
    end = time.monotonic() + limit
    while time.monotonic() < end and child.poll() is None:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, offset)
            created = data[offset + 16: offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if created == name:
                return True
    return False


class LineFollower:
    """Copies the job's lines to its log as they come and, given (piece, k),
    stops the job (SIGSTOP) as soon as the k-th line holding piece is read."""

    def __init__(self, child, log_file, stop_after=None):
        self.child, self.log_file, self.stop_after = child, log_file, stop_after
        self.reached = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        piece, wanted = self.stop_after or (None, 0)
        seen = 0
        for line in iter(self.child.stdout.readline, b""):
            self.log_file.write(line)
            if piece is not None and not self.reached.is_set() and piece.encode() in line:
                seen += 1
                if seen == wanted:
                    os.kill(self.child.pid, signal.SIGSTOP)
                    self.reached.set()
        self.log_file.flush()

    def join(self):
        self.thread.join()


def wait_for_moment(child, moment, watch, lines):
    kind, value = moment
    if kind == "db":
        if wait_created(watch, "game.db", child):
            end = time.perf_counter() + value
            while time.perf_counter() < end:
                pass  # a sleep would overshoot by more than the shortest delays
    elif kind == "line":
        while child.poll() is None and not lines.reached.wait(0.01):
            pass
    else:
        try:
            child.wait(timeout=value)
        except subprocess.TimeoutExpired:
            pass


def stop_and_wait(child):
    """SIGSTOP, then wait until every thread has stopped (a thread inside a
    sync stops when the sync returns). False when the job had already ended."""
    try:
        os.kill(child.pid, signal.SIGSTOP)
    except ProcessLookupError:
        return False
    tasks = f"/proc/{child.pid}/task"
    while True:
        if child.poll() is not None:
            return False
        try:
            states = []
            for task in os.listdir(tasks):
                with open(f"{tasks}/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            continue
        if states and all(state in ("T", "t", "Z", "X") for state in states):
            return True
        time.sleep(0.001)


SYNC_FILE_RANGE_WRITE_AND_WAIT = 0x1 | 0x2 | 0x4  # WAIT_BEFORE | WRITE | WAIT_AFTER
libc.sync_file_range.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)


def write_back_log(edition_dir):
    """Writes game.db-wal's dirty data pages to the device, as the kernel's
    flusher may at any moment, and nothing else: no fsync, so no journal
    commit carries a rename, a new name or a new file size with them."""
    try:
        fd = os.open(os.path.join(edition_dir, "game.db-wal"), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return
    try:
        if libc.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"sync_file_range game.db-wal: {os.strerror(error)}")
    finally:
        os.close(fd)


def device_writes(device):
    """(write I/Os completed, requests in flight) of a block device."""
    name = os.path.basename(device)
    with open(f"/sys/block/{name}/stat") as f:
        fields = f.read().split()
    with open(f"/sys/block/{name}/inflight") as f:
        in_flight = sum(int(x) for x in f.read().split())
    return int(fields[4]), in_flight


def copy_quiet_image(device, image, into):
    """Copies the image once the device is idle and stays idle throughout the
    copy, so the copy is the device's content at one instant."""
    for _ in range(200):
        before, in_flight = device_writes(device)
        if in_flight:
            time.sleep(0.005)
            continue
        run(["cp", "--sparse=always", image, into])
        after, in_flight = device_writes(device)
        if after == before and not in_flight:
            return
    raise RuntimeError(f"{device} never stayed idle for a copy")


def runner_command(tools, launcher, edition, server_url, version):
    # The job turns "http://" into https; a scheme in capitals is taken as given.
    base = server_url.replace("http://", "HTTP://")
    return [tools["runner"], os.path.join(launcher, SLUG), SLUG, version,
            f"{base}/{edition.name}/manifest.json", f"{base}/{edition.name}/chunks",
            os.path.join(launcher, "appdata")]


def where_stopped(output_path):
    """Where the job was, from the lines it had printed."""
    with open(output_path, errors="replace") as f:
        lines = f.read().splitlines()
    text = "\n".join(lines)
    if any(line.startswith("runner: ") for line in lines):
        return "ended"
    if "Opening game database" not in text:
        return "start"
    if "Patching done." in text:
        return "finishing"
    stored = sum("Stored bundle" in line for line in lines)
    assembled = sum("] Assembled " in line for line in lines)
    if stored or assembled:
        return f"bundles {stored}, files {assembled}"
    if "Phase 1" in text or "Loading chunk index" in text:
        return "planning"
    if "Opening manifest" in text:
        return "manifest"
    last = lines[-1] if lines else ""
    return "db create" if "creating schema" in text or last.startswith("Opening game database") else "db open"


def fsck(image):
    """'clean', 'replayed' (only what a power loss leaves), or the repairs."""
    result = run(["e2fsck", "-fy", image], check=False)
    if result.returncode >= 4:
        return False, f"e2fsck {result.returncode}: {result.stdout.strip().splitlines()[-1:]}"
    unexpected = []
    for line in result.stdout.splitlines():
        lowered = line.strip().lower()
        if not lowered or lowered.startswith(("pass ", "e2fsck ", "fix? yes", os.path.basename(image))):
            continue
        if lowered.startswith(("***** file system was modified", "/")) or "files (" in lowered:
            continue
        if any(expected in lowered for expected in FSCK_EXPECTED) or lowered.startswith("group #"):
            continue
        unexpected.append(line.strip())
    if unexpected:
        return False, "e2fsck: " + "; ".join(unexpected[:3])
    return True, "clean" if result.returncode == 0 else "replayed"


def xxh128_of(paths):
    hashes = {}
    for start in range(0, len(paths), 500):
        part = paths[start:start + 500]
        # Its progress notes go to standard error, apart from the sums.
        result = subprocess.run(["xxh128sum", "--", *part], check=True, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        for line in result.stdout.splitlines():
            digest, _, path = line.partition("  ")
            hashes[path] = digest
    return hashes


def read_records(edition_dir, scratch):
    """(files rows, chunk rows, what game.db holds) of the edition's game.db,
    read from a copy so that the image stays as the power loss left it."""
    if not os.path.exists(os.path.join(edition_dir, "game.db")):
        return [], [], "none"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for name in ("game.db", "game.db-wal", "game.db-journal"):
        if os.path.exists(os.path.join(edition_dir, name)):
            shutil.copy2(os.path.join(edition_dir, name), scratch)
    try:
        connection = sqlite3.connect(os.path.join(scratch, "game.db"))
        try:
            tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if not {"files", "chunks"} <= tables:
                return [], [], "no tables" if not tables else "tables " + ", ".join(sorted(tables))
            files = connection.execute("SELECT path_id, path, size, file_hash FROM files").fetchall()
            chunks = connection.execute("SELECT path_id, offset, length, crc FROM chunks").fetchall()
        finally:
            connection.close()
    except sqlite3.Error as error:
        return [], [], f"unreadable: {error}"
    return files, chunks, f"{len(files)} files"


def false_claims(edition_dir, editions, scratch, target):
    """(records that claim bytes the image does not hold, each as a short
    text; what game.db holds). A missing file that `target` no longer lists
    is not one: it was being removed."""
    files, chunks, holds = read_records(edition_dir, scratch)
    claims, paths, hashed = [], {}, []
    for path_id, path, size, file_hash in files:
        full = os.path.join(edition_dir, path)
        paths[path_id] = path
        if not os.path.isfile(full):
            if path in target.paths:
                claims.append(f"{path}: recorded, missing")
        elif os.path.getsize(full) != size:
            claims.append(f"{path}: recorded {size} bytes, holds {os.path.getsize(full)}")
        elif file_hash:
            hashed.append((full, path, file_hash))
    digests = xxh128_of([full for full, _, _ in hashed])
    claims += [f"{path}: recorded hash differs" for full, path, want in hashed if digests.get(full) != want]
    for path_id, offset, length, crc in chunks:
        if path_id not in paths or not os.path.isfile(os.path.join(edition_dir, paths[path_id])):
            continue
        want = chunk_bytes(editions, crc, length)
        with open(os.path.join(edition_dir, paths[path_id]), "rb") as f:
            f.seek(offset)
            if want is None or f.read(length) != want:
                claims.append(f"{paths[path_id]}: chunk at {offset} differs")
    return claims, holds


def chunk_bytes(editions, crc, length):
    for edition in editions:
        place = edition.chunk_places.get((crc, length))
        if place:
            with open(os.path.join(edition.source, place[0]), "rb") as f:
                f.seek(place[1])
                return f.read(length)
    return None


def is_served_front(stored_path, bundle_id, editions):
    """True when the stored bundle is the front of a served one that ends
    where one of its chunks ends (or the whole of it): a bundle whose bytes
    did not reach the disk before its name did is empty, shorter or holds
    zeros."""
    with open(stored_path, "rb") as f:
        stored = f.read()
    for edition in editions:
        served_path = os.path.join(edition.chunks_dir, bundle_id + ".bin")
        if not os.path.exists(served_path):
            continue
        with open(served_path, "rb") as f:
            served = f.read()
        ends = edition.chunk_ends.get(bundle_id, set()) | {len(served)}
        if len(stored) in ends and served.startswith(stored):
            return True
    return False


def bad_bundles(edition_dir, editions):
    """Bundles under their final name whose bytes are not the served ones."""
    folder = os.path.join(edition_dir, ".bundles")
    bad = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".bin"):
            continue
        if not is_served_front(os.path.join(folder, name), name[: -len(".bin")], editions):
            bad.append(f"{name[:8]} ({os.path.getsize(os.path.join(folder, name))} bytes)")
    return bad


def tree_differences(source, edition_dir):
    def files_of(root):
        found = set()
        for folder, _, names in os.walk(root):
            relative = os.path.relpath(folder, root)
            if relative == ".bundles" or relative.startswith(".bundles/"):
                continue
            for name in names:
                path = os.path.normpath(os.path.join(relative, name))
                if path not in BOOKKEEPING:
                    found.add(path)
        return found
    want, have = files_of(source), files_of(edition_dir)
    different = [f"missing {p}" for p in sorted(want - have)] + [f"extra {p}" for p in sorted(have - want)]
    different += [f"changed {p}" for p in sorted(want & have)
                  if not filecmp.cmp(os.path.join(source, p), os.path.join(edition_dir, p), shallow=False)]
    if os.path.exists(os.path.join(edition_dir, ".qvl_patch_incomplete")):
        different.append("still marked incomplete")
    return different


class Scenario:
    """A run from a baseline disk to a target edition. With `writeback`, each
    stop lets game.db-wal's pages be written back before the copy."""

    def __init__(self, name, baseline, target, editions, writeback=False):
        self.name, self.baseline, self.target, self.editions = name, baseline, target, editions
        self.writeback = writeback
        self.seconds = 0.0


class Moments:
    def __init__(self, machine, tools, work, server_url):
        self.machine, self.tools, self.work, self.server_url = machine, tools, work, server_url
        self.live_image = os.path.join(work, "live.img")
        self.crash_image = os.path.join(work, "crash.img")
        self.live_mount = os.path.join(work, "live")
        self.crash_mount = os.path.join(work, "crash")
        self.scratch = os.path.join(work, "scratch")
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.count = 0

    def run_job(self, launcher, edition, version, output):
        with open(output, "w") as out:
            child = self.machine.spawn(runner_command(self.tools, launcher, edition, self.server_url, version), out)
            try:
                child.wait(timeout=300)
            finally:
                self.machine.end_child(child)
        return child.returncode == 0

    def calibrate(self, scenario):
        """Times one undisturbed run: the moments are spread over it."""
        run(["cp", "--sparse=always", scenario.baseline, self.live_image])
        with self.machine.mounted(self.live_image, self.live_mount, f"commit={COMMIT_SECONDS}"):
            start = time.monotonic()
            ok = self.run_job(self.live_mount, scenario.target, version_of(scenario.target),
                              os.path.join(self.logs, f"{scenario.name}-calibrate.log"))
            scenario.seconds = time.monotonic() - start
        if not ok:
            raise RuntimeError(f"an undisturbed {scenario.name} run failed (see {self.logs})")

    def crash(self, scenario, moment):
        """Runs the job on a copy of the scenario's disk, stops it at the
        moment and leaves the disk the power loss would leave in crash.img.
        Returns where the job was."""
        self.count += 1
        output = os.path.join(self.logs, f"{self.count:03}-{scenario.name}.log")
        run(["cp", "--sparse=always", scenario.baseline, self.live_image])
        with self.machine.mounted(self.live_image, self.live_mount, f"commit={COMMIT_SECONDS}") as device, \
                open(output, "wb") as out:
            watch = watch_creation(os.path.join(self.live_mount, SLUG)) if moment[0] == "db" else None
            command = runner_command(self.tools, self.live_mount, scenario.target, self.server_url,
                                     version_of(scenario.target))
            child = self.machine.spawn(command, subprocess.PIPE)
            lines = LineFollower(child, out, moment[1] if moment[0] == "line" else None)
            try:
                wait_for_moment(child, moment, watch, lines)
                stop_and_wait(child)
                if scenario.writeback:
                    write_back_log(os.path.join(self.live_mount, SLUG))
                copy_quiet_image(device, self.live_image, self.crash_image)
            finally:
                self.machine.end_child(child)
                lines.join()
                if watch is not None:
                    os.close(watch)
        return where_stopped(output)

    def examine(self, scenario):
        """fsck, the records and bundles on the crashed disk, then re-runs
        until the tree is right (at most four). Returns the row's figures."""
        fsck_ok, fsck_text = fsck(self.crash_image)
        row = {"fsck_ok": fsck_ok, "fsck": fsck_text, "runs": None}
        try:
            with self.machine.mounted(self.crash_image, self.crash_mount, "noatime", direct_io=False):
                edition_dir = os.path.join(self.crash_mount, SLUG)
                row["claims"], row["game_db"] = false_claims(edition_dir, scenario.editions, self.scratch, scenario.target)
                row["bad_bundles"] = bad_bundles(edition_dir, scenario.editions)
                for attempt in range(1, 5):
                    output = os.path.join(self.logs, f"{self.count:03}-{scenario.name}-rerun{attempt}.log")
                    done = self.run_job(self.crash_mount, scenario.target, version_of(scenario.target), output)
                    differences = tree_differences(scenario.target.source, edition_dir)
                    after, _ = false_claims(edition_dir, scenario.editions, self.scratch, scenario.target)
                    if attempt == 1:
                        row["after_one"] = ([] if done else [last_error(output)]) + differences[:3] + after[:3]
                    if done and not differences and not after:
                        row["runs"] = attempt
                        break
        finally:
            os.remove(self.crash_image)
        return row


def last_error(output):
    with open(output, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if line.strip() and not line.startswith("runner: ")]
    failing = [line for line in lines if "fail" in line.lower() or "error" in line.lower()]
    return "run failed: " + (failing or lines or ["(no output)"])[-1][:160]


def version_of(edition):
    return {"v1": "1.0.0", "v2": "2.0.0", "v3": "3.0.0"}[edition.name]


# --- set-up, moments, table -----------------------------------------------------

UPDATE_WRITTEN_BACK = "update, log written back"
ONE_FILE_WRITTEN_BACK = "one-file update, log written back"

# SQLite checkpoints its log once this many pages are in it, and the next
# commit starts the log again from its front: in a large edition's run the
# log is then long with a few live frames at its front, most of the time.
AUTOCHECKPOINT_PAGES = 1000
RESTART_LOG = """
import os, sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("PRAGMA wal_autocheckpoint=0")
(page,) = connection.execute("PRAGMA page_size").fetchone()
connection.execute("CREATE TABLE log_filler(bytes BLOB)")
connection.execute("INSERT INTO log_filler VALUES (zeroblob(?))", (int(sys.argv[2]) * page,))
connection.execute("DROP TABLE log_filler")
busy, pages, checkpointed = connection.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
if busy or pages != checkpointed:
    sys.exit(f"the log was not checkpointed whole: {busy} {pages} {checkpointed}")
connection.execute("CREATE TABLE log_filler(bytes BLOB)")
connection.execute("DROP TABLE log_filler")
os._exit(0)  # closing would checkpoint the log and delete it
"""


def restart_log(edition_dir):
    """Leaves game.db's log as a large edition's run leaves it after a
    checkpoint: a thousand pages long, all of them in game.db, and started
    again with a few live frames at its front; the records stay as they were.
    The job's commits then overwrite blocks the file system already holds
    (a new log only grows, and what it adds is lost until a journal commit
    takes its size), so pages written back are on the disk at once."""
    result = run([sys.executable, "-c", RESTART_LOG, os.path.join(edition_dir, "game.db"),
                  str(AUTOCHECKPOINT_PAGES)], check=False)
    if result.returncode != 0:
        raise RuntimeError(f"restarting game.db's log failed: {result.stdout.strip()}")


def make_image(machine, path, work, prepare):
    """An ext4 image, initialised in full now (no background writes later),
    with a launcher folder holding an empty edition folder; `prepare` may
    install into it before it is cleanly unmounted."""
    with open(path, "wb") as f:
        f.truncate(IMAGE_BYTES)
    run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", path])
    point = os.path.join(work, "prepare")
    with machine.mounted(path, point, f"commit={COMMIT_SECONDS},noinit_itable"):
        os.makedirs(os.path.join(point, SLUG))
        os.makedirs(os.path.join(point, "appdata"))
        prepare(point)


def moment_plan(sample, large):
    """(scenario, moment) pairs. A moment is ('db', seconds after game.db
    appears), ('line', (piece, k)): right after the k-th printed line
    holding piece, or ('at', fraction of an undisturbed run). The scenarios
    with the log written back ("... written back") start from a restarted log
    (see restart_log). `large` holds v2's replaced large files: just after
    one is recorded, its record may overtake its rename; in the one-file
    update (v1 to v3) nothing else runs beside the first of them, so no other
    file's sync can make its rename durable by chance."""
    stored, assembled, purging = "Stored bundle", "] Assembled ", "Purging obsolete files"
    recorded = [("line", (f"{assembled}{path} (", 1)) for path in large]
    if sample:
        fresh = [("db", delay) for delay in (0.0, 0.002, 0.006)]
        fresh += [("line", (stored, 4)), ("line", (assembled, 5)), ("at", 0.5)]
        update = [("line", (stored, 6)), ("line", (assembled, 3)), ("line", (assembled, 10)),
                  ("line", (purging, 1)), ("at", 0.3), ("at", 0.7)]
        update_written_back = []
        one_file = recorded[:1]
    else:
        fresh = [("db", delay) for delay in (0.0, 0.0002, 0.0005, 0.001, 0.0015, 0.002, 0.003, 0.004,
                                             0.006, 0.008, 0.012, 0.02)]
        fresh += [("line", (stored, k)) for k in (1, 3, 6, 9, 12)]
        fresh += [("line", (assembled, k)) for k in (1, 5, 10, 20, 30, 40, 50)]
        fresh += [("line", (purging, 1))]
        fresh += [("at", (i + 0.5) / 30) for i in range(30)]
        update = [("line", (stored, k)) for k in (1, 4, 8, 12)]
        update += [("line", (assembled, k)) for k in (1, 3, 6, 10, 15, 20, 25)]
        update += [("line", (purging, 1)), ("line", (purging + " from database", 1))]
        update += [("at", (i + 0.5) / 20) for i in range(20)]
        update_written_back = recorded + update
        one_file = recorded[:1] + [("line", (purging, 1))] + [("at", (i + 0.5) / 4) for i in range(4)]
    return ([("fresh", moment) for moment in fresh] + [("update", moment) for moment in update]
            + [(UPDATE_WRITTEN_BACK, moment) for moment in update_written_back]
            + [(ONE_FILE_WRITTEN_BACK, moment) for moment in one_file])


def describe(moment):
    kind, value = moment
    if kind == "db":
        return f"game.db +{value * 1000:.1f} ms"
    if kind == "line":
        return f'line {value[1]} "{value[0].strip(" ](")}"'
    return f"{value * 100:.0f} % of run"


def ensure_tools(build):
    tools = {"runner": os.path.join(build, "tests", "patcher_e2e", "qvl_patch_runner"),
             "pack": os.path.join(build, "tests", "support", "packer", "qvl_pack")}
    if not all(os.access(path, os.X_OK) for path in tools.values()):
        if not os.path.exists(os.path.join(build, "build.ninja")):
            run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        run(["cmake", "--build", build, "--target", "qvl_patch_runner", "qvl_pack"])
    return tools


def print_table(rows):
    print("| # | scenario | moment | job was at | fsck | game.db | false records | bad bundles | after one re-run |")
    print("|---|---|---|---|---|---|---|---|---|")
    for number, row in enumerate(rows, 1):
        after = "identical" if row["runs"] == 1 else (
            f"needed {row['runs']} runs" if row["runs"] else "never identical (4 runs)")
        if row["after_one"] and row["runs"] != 1:
            after += ": " + "; ".join(row["after_one"])
        print(f"| {number} | {row['scenario']} | {row['moment']} | {row['at']} | {row['fsck']} | {row['game_db']} | "
              f"{len(row['claims'])}{' (' + row['claims'][0] + ')' if row['claims'] else ''} | "
              f"{len(row['bad_bundles'])}{' (' + ', '.join(row['bad_bundles'][:3]) + ')' if row['bad_bundles'] else ''} | "
              f"{after} |")


def holds(row):
    """The promise, for one moment: the file system only needed its journal
    replayed, no record claims bytes that are not there, no bundle stands
    under its final name without its bytes, and one more run made the
    edition byte-identical."""
    return row["fsck_ok"] and not row["claims"] and not row["bad_bundles"] and row["runs"] == 1


def summarize(rows):
    def count(scenario, test=lambda row: True):
        return sum(1 for row in rows if row["scenario"] == scenario and test(row))
    fresh_db = [row for row in rows if row["scenario"] == "fresh" and row["moment"].startswith("game.db")]
    written_back = [name for name in (UPDATE_WRITTEN_BACK, ONE_FILE_WRITTEN_BACK) if count(name)]
    lines = [
        f"moments: {len(rows)} (fresh install {count('fresh')}, of which {len(fresh_db)} during the "
        f"first game.db creation; update {count('update')}"
        + "".join(f"; {name} {count(name)}" for name in written_back) + ")",
        f"byte-identical after one re-run: {sum(row['runs'] == 1 for row in rows)} of {len(rows)} "
        f"(fresh {count('fresh', lambda r: r['runs'] == 1)}/{count('fresh')}, "
        f"update {count('update', lambda r: r['runs'] == 1)}/{count('update')}"
        + "".join(f", {name} {count(name, lambda r: r['runs'] == 1)}/{count(name)}" for name in written_back)
        + ")",
        f"images with records claiming bytes not on disk: {sum(bool(row['claims']) for row in rows)} "
        f"({sum(len(row['claims']) for row in rows)} records)",
        f"images with a bundle under its final name that is not the served one: "
        f"{sum(bool(row['bad_bundles']) for row in rows)}",
        f"file systems fsck could not just replay: {sum(not row['fsck_ok'] for row in rows)}",
    ]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sample", action="store_true")
    parser.add_argument("--only", default="")
    parser.add_argument("--build", default=os.environ.get("QVL_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--seed", type=int, default=21)
    args = parser.parse_args()

    reason = reason_not_to_run()
    if reason:
        print(f"power-loss test: cannot run here: {reason}; skipped")
        return 0
    tools = ensure_tools(os.path.abspath(args.build))
    note = writeback_note()
    if note:
        log(note)

    # Any of these ends the run through the clean-up below.
    def interrupted(number, frame):
        raise KeyboardInterrupt(f"signal {number}")
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)

    work = tempfile.mkdtemp(prefix="qvl_power_loss.", dir=os.environ.get("TMPDIR", "/tmp"))
    machine = Machine()
    server = None
    started = time.monotonic()
    rows, set_up = [], False
    try:
        www = os.path.join(work, "www")
        sources, large = make_editions(tools["pack"], work, www, args.seed)
        v1, v2, v3 = (Edition(name, sources[name], www) for name in ("v1", "v2", "v3"))
        server = start_server(www)
        server_url = f"http://127.0.0.1:{server.server_address[1]}"
        moments = Moments(machine, tools, work, server_url)

        fresh_image = os.path.join(work, "fresh.img")
        update_image = os.path.join(work, "update.img")
        make_image(machine, fresh_image, work, lambda point: None)

        def install_v1(point):
            if not moments.run_job(point, v1, "1.0.0", os.path.join(moments.logs, "install-v1.log")):
                raise RuntimeError("installing v1 for the update failed")
        make_image(machine, update_image, work, install_v1)
        restarted_image = os.path.join(work, "update-restarted-log.img")
        run(["cp", "--sparse=always", update_image, restarted_image])
        with machine.mounted(restarted_image, os.path.join(work, "prepare"), f"commit={COMMIT_SECONDS}"):
            restart_log(os.path.join(work, "prepare", SLUG))
        scenarios = {"fresh": Scenario("fresh", fresh_image, v1, [v1]),
                     "update": Scenario("update", update_image, v2, [v1, v2]),
                     UPDATE_WRITTEN_BACK: Scenario(UPDATE_WRITTEN_BACK, restarted_image, v2, [v1, v2], True),
                     ONE_FILE_WRITTEN_BACK: Scenario(ONE_FILE_WRITTEN_BACK, restarted_image, v3, [v1, v3], True)}
        plan = [(name, moment) for name, moment in moment_plan(args.sample, large)
                if args.only in f"{name}: {describe(moment)}"]
        for name in dict.fromkeys(name for name, _ in plan):
            moments.calibrate(scenarios[name])
            log(f"an undisturbed {name} run takes {scenarios[name].seconds:.2f} s")

        set_up = True
        for name, (kind, value) in plan:
            scenario = scenarios[name]
            label = describe((kind, value))
            at = moments.crash(scenario, (kind, value * scenario.seconds if kind == "at" else value))
            row = moments.examine(scenario)
            row.update(scenario=name, moment=label, at=at)
            rows.append(row)
            with open(os.path.join(work, "rows.json"), "w") as f:
                json.dump(rows, f, indent=1)
            log(f"{len(rows)}: {name} at {label} ({at}): {'ok' if holds(row) else 'FAILED'}")
    except CannotRun as error:
        if set_up:  # it could run, and then no longer: that is a failure
            print(f"power-loss test: {error}")
            return 1
        print(f"power-loss test: cannot run here: {error}; skipped")
        return 0
    finally:
        machine.release()
        if server is not None:
            server.shutdown()
        if args.keep:
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    if not args.sample:
        print_table(rows)
        print()
    for line in summarize(rows):
        print(line)
    print(f"({time.monotonic() - started:.0f} s)")
    failed = [row for row in rows if not holds(row)]
    if failed and args.sample:
        print_table(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as stop:
        print(f"power-loss test: interrupted ({stop}); loop devices, mounts and work folder removed",
              file=sys.stderr)
        sys.exit(130)
