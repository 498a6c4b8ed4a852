#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run it again after changing a seed; the files it writes are kept in the repository so
that the fuzz run needs nothing but the fuzzers themselves.
"""
import io
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def field(text, width):
    """A text field: the bytes, then zeros to the width (no terminator when text fills it)."""
    raw = text.encode("latin-1") if isinstance(text, str) else text
    return raw[:width] + b"\0" * (width - len(raw[:width]))


def header(files, name="test.zim", product="product", desc="description",
           signature=0xBA, version=1, number=2):
    h = struct.pack("<HHIHH", signature, 0, files, version, number)
    h += field(name, 50) + field(product, 50) + field(desc, 255) + b"\0"
    assert len(h) == 368
    return h


def record(name, offset, size, file_id=1):
    r = field(name, 260) + struct.pack("<HHII", file_id, 0, offset, size)
    assert len(r) == 272
    return r


def archive(members, files=None, **kw):
    """members: (name, data) pairs, offsets back to back as the writer lays them down."""
    out = header(len(members) if files is None else files, **kw)
    offset = 0
    for name, data in members:
        out += record(name, offset, len(data))
        offset += len(data)
    return out + b"".join(data for _, data in members)


def reader_seeds():
    example = []
    for name in ("test1.txt", "test2.txt", "test3.txt"):
        with open(os.path.join(EXAMPLES, name), "rb") as f:
            example.append((name, f.read()))
    two = archive([("a.txt", b"0123456789"), ("test3.txt", b"abcde")])
    seeds = {
        "example.zim": archive(example, name="test.zim", product="ZIMOL sample", desc="sample", number=42),
        "two_members.zim": two,
        "empty_member.zim": archive([("empty", b""), ("after", b"xyz")]),
        "case_twins.zim": archive([("TEST3.TXT", b"upper"), ("test3.txt", b"lower")]),
        "same_name.zim": archive([("dup", b"first"), ("dup", b"second")]),
        "unsafe_names.zim": archive([("../up", b"u"), ("/abs", b"a"), ("C:drive", b"c"), ("test.zim", b"t")]),
        "short.zim": header(1)[:200],
        "header_only.zim": header(1),
        "signature_ba01.zim": struct.pack("<H", 0x01BA) + two[2:],
        "count_zero.zim": header(0),
        "table_short.zim": header(3) + record("a", 0, 1) + record("b", 1, 1),
        "past_end.zim": header(2) + record("in", 0, 2) + record("out", 2, 100) + b"ok",
        "size_near_4g.zim": header(1) + record("huge", 0, 0xFFFFFFF0) + b"x",
        "huge_count.zim": header(0xFFFFFFFF) + record("a", 0, 1) + b"z",
        # 368 + 272 * 1 + offset wraps past 2^32 back to the start of the file.
        "offset_wraps.zim": header(1) + record("wrap", 0x100000000 - 640, 16) + b"data",
        "unterminated.zim": header(1, name="N" * 50, product="P" * 50, desc="D" * 255)
        + record("F" * 260, 0, 1) + b"!",
    }
    return seeds


def listfile_seeds():
    with open(os.path.join(EXAMPLES, "example.lst"), "rb") as f:
        example = f.read()
    return {
        "example.lst": example,
        "minimal.lst": b"ARCHIVE_FILENAME=a.zim\nFILE_NAME=a.txt\n",
        "comments_case_tabs.lst": b"# comment\n #not a comment=1\nfile_name\t=\tx.txt\narchive_filename = A.ZIM\n",
        "crlf.lst": b"ARCHIVE_FILENAME=a.zim\r\nFILE_NAME=a.txt\r\nARCHIVE_DESC = My test  archive\r\n",
        "nul.lst": b"ARCHIVE_FILENAME=a\0.zim\nFILE_NAME=b\0c\n",
        "long_line.lst": b"ARCHIVE_DESC=" + b"d" * 1200 + b"\nARCHIVE_FILENAME=a.zim\nFILE_NAME=x\n",
        "too_long.lst": b"ARCHIVE_FILENAME=" + b"n" * 50 + b"\nFILE_NAME=x\n",
        "numbers.lst": b"ARCHIVE_VERSION=-1\nPRODUCT_NUMBER= +65537x\nARCHIVE_VERSION = 1 0\n",
        "no_equals.lst": b"FILE_NAME\nARCHIVE_FILENAME\nARCHIVE_DESC=a=b\n=x\n",
        "no_archive.lst": b"FILE_NAME=a\nFILE_NAME=\n",
        "no_files.lst": b"ARCHIVE_FILENAME=a.zim\nPRODUCT_NAME=p\n",
        "last_no_newline.lst": b"ARCHIVE_FILENAME=a.zim\nFILE_NAME=last",
    }


def extract_seeds():
    # One byte of flags (bit 0: no data), the name, a NUL, the data.
    def entry(name, data=b"", flags=0):
        return bytes([flags]) + name + b"\0" + data

    return {
        "plain": entry(b"a.txt", b"hello"),
        "empty": entry(b"empty.txt"),
        "no_data": entry(b"nodata.txt", b"abc", flags=1),
        "in_folder": entry(b"sub/deeper/x.txt", b"deep"),
        "missing_folder": entry(b"nowhere/x.txt", b"x"),
        "dotdot": entry(b"../escape", b"e"),
        "dotdot_inner": entry(b"sub/../../escape", b"e"),
        "backslash": entry(b"sub\\..\\..\\escape", b"e"),
        "absolute": entry(b"/tmp/zimol-escape", b"a"),
        "drive": entry(b"C:escape", b"d"),
        "archive": entry(b"test.zim", b"overwrite"),
        "archive_dot": entry(b"./sub/../test.zim", b"overwrite"),
        "archive_dot2": entry(b"./test.zim", b"overwrite"),
        "long_name": entry(b"n" * 259, b"l"),
        "dots": entry(b"...", b"three dots"),
    }


def engine_seeds():
    seeds = dict(reader_seeds())
    seeds.update({
        "folders.zim": archive([("sub/a", b"a"), ("sub\\b", b"b"), ("new/deep/c", b"c"), ("./sub//d", b"d")]),
        "through_link.zim": archive([("out/escape", b"e"), ("out\\escape2", b"e"), ("out", b"replaces the link")]),
        "one_file_many_names.zim": archive([("sub/y", b"1"), ("sub/./y", b"22"), ("sub\\y", b"333")]),
        "file_then_folder.zim": archive([("f", b"file"), ("f/x", b"under a file"), ("sub", b"over a folder")]),
        "refused.zim": archive([("", b"e"), (".", b"d"), ("sub/.", b"d"), ("dir/", b"s"), ("test.zim", b"t")]),
    })
    return seeds


def convert_seeds():
    """Small archives of other kinds: a tree made by bsdtar in each format it writes, then
    edge cases made by Python's tar and zip modules."""
    if shutil.which("bsdtar") is None:
        raise SystemExit("make_corpus.py: bsdtar is needed for the fuzz_convert seeds "
                         "(scripts/deps.sh test installs libarchive-tools)")
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        # The tree as an mtree description, so that nothing of the machine (times, owners,
        # inode numbers) gets into the archives: the same bytes on each run.
        contents = []
        for name, data in (("a.txt", b"hello\n"), ("b", b"data in d\n"), ("c.o", b"object")):
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
            contents.append(os.path.join(tmp, name))
        # Full paths ("./" and a "/" in each), inode numbers of their own.
        entries = [
            f"./a.txt type=file mode=0644 contents={contents[0]}",
            "./d type=dir mode=0755",
            f"./d/b type=file mode=0644 contents={contents[1]}",
            f"./d/c.o type=file mode=0644 contents={contents[2]}",
            "./d/up type=link mode=0777 link=../a.txt",
            "./link type=link mode=0777 link=a.txt",
            "./dangling type=link mode=0777 link=nowhere",
        ]
        fifo = "./fifo type=fifo mode=0644"

        def mtree(lines):
            return "#mtree\n" + "".join(f"{line} uid=0 gid=0 time=1000000000.0 inode={i + 1}\n"
                                          for i, line in enumerate(lines))

        with open(os.path.join(tmp, "tree.mtree"), "w") as f:
            f.write(mtree(entries + [fifo]))
        # zip and 7z hold no FIFO.
        with open(os.path.join(tmp, "nofifo.mtree"), "w") as f:
            f.write(mtree(entries))
        made = {
            "tree.tar": ["--format", "paxr"],
            "tree_ustar.tar": ["--format", "ustar"],
            "tree.tar.gz": ["--format", "paxr", "-z", "--options", "gzip:!timestamp"],
            "tree.tar.xz": ["--format", "paxr", "-J"],
            "tree.tar.bz2": ["--format", "paxr", "-j"],
            "tree.zip": ["--format", "zip"],
            "tree_stored.zip": ["--format", "zip", "--options", "zip:compression=store"],
            "tree_odc.cpio": ["--format", "odc"],
            "tree.7z": ["--format", "7zip"],
        }
        for name, opts in made.items():
            out = os.path.join(tmp, name)
            mtree = "nofifo.mtree" if name.endswith((".zip", ".7z")) else "tree.mtree"
            subprocess.run(["bsdtar", "-cf", out] + opts + ["@" + os.path.join(tmp, mtree)], cwd=tmp, check=True)
            with open(out, "rb") as f:
                seeds[name] = f.read()

    def tar(entries, fmt=tarfile.PAX_FORMAT, encoding="utf-8"):
        """entries: (TarInfo fields, data); the archive without tarfile's padding."""
        b = io.BytesIO()
        with tarfile.open(fileobj=b, mode="w", format=fmt, encoding=encoding) as t:
            for fields, data in entries:
                info = tarfile.TarInfo(fields.pop("name"))
                info.mtime = 1000000000
                for k, v in fields.items():
                    setattr(info, k, v)
                info.size = len(data) if info.type == tarfile.REGTYPE else 0
                t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
        raw = b.getvalue()
        return raw.rstrip(b"\0") + b"\0" * (-len(raw.rstrip(b"\0")) % 512) + b"\0" * 1024

    def newc(entries):
        """entries: (name, mode, inode, links, data); the SVR4 cpio bsdtar writes, made here
        so that no inode number of the machine gets in."""
        out = b""
        for name, mode, ino, nlink, data in entries + [("TRAILER!!!", 0, 0, 1, b"")]:
            raw = name.encode() + b"\0"
            fields = (ino, mode, 0, 0, nlink, 1000000000, len(data), 0, 0, 0, 0, len(raw), 0)
            out += b"070701" + b"".join(b"%08X" % v for v in fields) + raw
            out += b"\0" * (-len(out) % 4) + data + b"\0" * (-len(data) % 4)
        return out + b"\0" * (-len(out) % 512)

    def reg(name, data=b"x"):
        return ({"name": name}, data)

    def link(name, target, kind=tarfile.SYMTYPE):
        return ({"name": name, "type": kind, "linkname": target}, b"")

    seeds.update({
        # A hard link's data comes with its last name, the one before it empty.
        "tree.cpio": newc([("d", 0o40755, 1, 2, b""), ("d/a.txt", 0o100644, 2, 2, b""),
                           ("d/hard", 0o100644, 2, 2, b"hello\n"), ("link", 0o120777, 3, 1, b"d/a.txt"),
                           ("fifo", 0o10644, 4, 1, b"")]),
        "names.tar": tar([reg("../up"), reg("/abs"), reg("./dot/./x"), reg("a//b"), reg("back\\slash"),
                          reg("n" * 300), reg("dir/"), reg("")]),
        "repeated.tar": tar([reg("same", b"first"), reg("same", b"second"), reg("same/under")]),
        "links.tar": tar([reg("t", b"target"), link("h", "t", tarfile.LNKTYPE), link("s", "t"),
                          link("chain", "s"), link("loop", "loop"), link("out", "../t"),
                          link("abs", "/t"), link("h2", "missing", tarfile.LNKTYPE)]),
        "others.tar": tar([({"name": "fifo", "type": tarfile.FIFOTYPE}, b""),
                           ({"name": "chr", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, b""),
                           ({"name": "folder", "type": tarfile.DIRTYPE}, b""), reg("folder/in")]),
        "latin1.tar": tar([reg("caf\xe9")], fmt=tarfile.GNU_FORMAT, encoding="latin-1"),
        "cut_short.tar": tar([reg("big", b"B" * 2000)])[:1100],
        "empty.tar": b"\0" * 1024,
    })
    # A pax header telling a size past 4 GiB, with little data after it.
    huge = tar([({"name": "huge", "pax_headers": {"size": str(5 << 30)}}, b"h")])
    seeds["size_past_4g.tar"] = huge
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        for name, data, method in (("a.txt", b"hello\n" * 20, zipfile.ZIP_DEFLATED), ("s", b"stored", zipfile.ZIP_STORED),
                                   ("../up", b"u", zipfile.ZIP_STORED)):
            info = zipfile.ZipInfo(name, (2001, 9, 9, 1, 46, 40))
            info.compress_type = method
            z.writestr(info, data)
    seeds["python.zip"] = b.getvalue()
    return seeds


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_reader", reader_seeds())
    write("fuzz_listfile", listfile_seeds())
    write("fuzz_extract", extract_seeds())
    write("fuzz_engine", engine_seeds())
    write("fuzz_convert", convert_seeds())
