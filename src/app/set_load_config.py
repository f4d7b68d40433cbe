#!/usr/bin/env python3
"""Points an executable's load configuration entry at its _load_config_used structure.

The linker leaves the entry empty, so the structure (with the search flags for imported DLLs)
would never be read. Usage: set_load_config.py EXE MAP, where MAP is the linker's map file.
"""
import array
import re
import struct
import sys

LOAD_CONFIG_ENTRY = 10


def main(exe_path, map_path):
    with open(map_path, encoding="utf-8", errors="replace") as map_file:
        found = re.search(r"^\s+0x([0-9a-fA-F]+)\s+_load_config_used\s*$", map_file.read(),
                          re.MULTILINE)
    if not found:
        sys.exit("set_load_config: _load_config_used is not in " + map_path)
    address = int(found.group(1), 16)
    with open(exe_path, "r+b") as exe:
        image = bytearray(exe.read())
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[pe:pe + 4] != b"PE\0\0":
            sys.exit("set_load_config: " + exe_path + " is no PE image")
        optional = pe + 24
        if struct.unpack_from("<H", image, optional)[0] != 0x20B:
            sys.exit("set_load_config: " + exe_path + " is no PE32+ image")
        image_base = struct.unpack_from("<Q", image, optional + 24)[0]
        size = struct.unpack_from("<I", image, optional + 108)[0]
        if size <= LOAD_CONFIG_ENTRY:
            sys.exit("set_load_config: " + exe_path + " has no load configuration entry")
        entry = optional + 112 + 8 * LOAD_CONFIG_ENTRY
        rva = address - image_base
        # The structure's own first field holds its size.
        struct_size = struct.unpack_from("<I", image, RvaToOffset(image, pe, rva))[0]
        struct.pack_into("<II", image, entry, rva, struct_size)
        # The header's checksum covers the whole file: it must follow the change, or a signature
        # tool that recomputes it would see a different file.
        struct.pack_into("<I", image, optional + 64, PeChecksum(image, optional + 64))
        exe.seek(0)
        exe.write(image)


def PeChecksum(image, checksum_offset):
    data = bytearray(image)
    data[checksum_offset:checksum_offset + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    total = sum(array.array("H", bytes(data)))  # little-endian words on every supported host
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def RvaToOffset(image, pe, rva):
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for index in range(sections):
        header = table + 40 * index
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", image, header + 8)
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + rva - virtual_address
    sys.exit("set_load_config: no section holds the load configuration")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
