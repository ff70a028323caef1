#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/seeds/.

The property lists are the kinds the daemon reads (settings, reset request,
global preferences) and lists holding every value type, each in the XML and
the binary format, as the front end's own writer would produce them.
Run again after changing it; the files are checked in.
"""
import datetime
import pathlib
import plistlib
import shutil
import struct

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"

PROPERTY_LISTS = {
    "settings": {"GPRSBillDate": "12", "WIFIMonDataUsage": "1.5G", "GPRSMonDataUsage": "500M"},
    "settings_numbers": {"GPRSBillDate": 31, "WIFIMonDataUsage": 1073741824, "GPRSMonDataUsage": 2.5},
    "settings_odd": {"GPRSBillDate": " -7days", "WIFIMonDataUsage": "0.1E", "GPRSMonDataUsage": "1,5G"},
    "reset": {"timestamp": 1700000000, "gprs": "1G", "wifi": "2.5M", "hotspot": "0"},
    "reset_text": {"timestamp": "1700000000", "gprs": "18446744073709551615", "wifi": ".5K", "hotspot": ""},
    "reset_negative": {"timestamp": -5, "gprs": True, "wifi": False, "hotspot": 3.99},
    "reset_large": {"timestamp": 2**63 - 1, "gprs": -(2**63), "wifi": 2**64 - 1, "hotspot": -1e10},
    "preferences": {
        "AppleLanguages": ["en", "fr-CA", "zh-Hans"],
        "AppleLocale": "en_US",
        "AppleKeyboards": {"active": ["en_US@sw=QWERTY"], "count": 1},
    },
    "types": {
        "gprs": "5\u00e9M",
        "wifi": b"\x00\x01\x02binary",
        "hotspot": datetime.datetime(2024, 1, 31, 23, 59, 59),
        "timestamp": [1, [2, [3, {"GPRSBillDate": 4}]]],
        "GPRSBillDate": {"nested": {"deeper": [True, 0.5, "x" * 40]}},
        "AppleLanguages": "\u2009500M",
    },
    "empty": {},
}

SIZE_VALUES = [
    "0", "100", "4294967296", "2M", "1.5G", "1.75M", "2.5T", "0.1K", "3.14159M", "007K", " 10K",
    "\t\n 7K", "\r5", "1.25", "1.", "1.G", "0.5K", ".5K", "G", ".", "5 M", "1GB", "1,5G", "3x", "1k",
    "1.5g", "12.7.3G", "-5", "+5", "7 ", "", "1E", "15E", "16E", "18446744073709551615",
    "18446744073709551616", "0.1E", "0.29P", "0.59E", "0.999999999999999999999K",
]


def binary_list(objects):
    """A binary list of these objects (references 2 bytes wide, the first
    object the root), for shapes that no writer produces."""
    data = bytearray(b"bplist00")
    offsets = []
    for item in objects:
        offsets.append(len(data))
        data += item
    table = len(data)
    for offset in offsets:
        data += struct.pack(">I", offset)
    data += bytes(6) + bytes([4, 2]) + struct.pack(">QQQ", len(objects), 0, table)
    return bytes(data)


def ref(index):
    return struct.pack(">H", index)


def dictionary_with(key, objects):
    """A dictionary whose only value is the first of `objects`."""
    return [b"\xd1" + ref(1) + ref(2), bytes([0x50 + len(key)]) + key.encode("ascii")] + objects


def damaged_binary_lists():
    """Shapes the library cannot take as they are: the loader must refuse or
    survive them."""
    text = "42\x007M".encode("utf-16-be")
    nested = [b"\xa1" + ref(3 + level) for level in range(599)] + [b"\xa0"]
    shared = [b"\xa2" + ref(3 + level) * 2 for level in range(39)] + [b"\x10\x07"]
    return {
        "inner_nul.bin": binary_list(dictionary_with("gprs", [bytes([0x60 + len(text) // 2]) + text])),
        "nested_arrays.bin": binary_list(dictionary_with("wifi", nested)),
        "shared_arrays.bin": binary_list(dictionary_with("hotspot", shared)),
    }


def write_property_lists(folder):
    for name, content in PROPERTY_LISTS.items():
        (folder / f"{name}.xml").write_bytes(plistlib.dumps(content, fmt=plistlib.FMT_XML))
        (folder / f"{name}.bin").write_bytes(plistlib.dumps(content, fmt=plistlib.FMT_BINARY))
    # A list whose root is no dictionary, and one with a UID (binary only).
    (folder / "array_root.bin").write_bytes(plistlib.dumps(["gprs", 1], fmt=plistlib.FMT_BINARY))
    (folder / "uid.bin").write_bytes(plistlib.dumps({"gprs": plistlib.UID(3)}, fmt=plistlib.FMT_BINARY))
    for name, data in damaged_binary_lists().items():
        (folder / name).write_bytes(data)


def write_size_values(folder):
    for index, text in enumerate(SIZE_VALUES):
        (folder / f"{index:02}.txt").write_bytes(text.encode("ascii"))


def main():
    for target, write in (("property_list", write_property_lists), ("size_value", write_size_values)):
        folder = SEEDS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        write(folder)


if __name__ == "__main__":
    main()
