#!/usr/bin/env python3
"""Presents the configuration space of an `lspci -xxx`/`-xxxx` dump to the
system under test: answers every configuration request until none comes for
a second. Run it in a folder with Logs/ and gen3_ex_kel.rbf:

    python3 endpoint.py DUMP     (QUORUSB_BACKEND=sim for the simulated card)

Every register is writable here, so the space the system under test reads
after sizing the BARs and restoring them is the dump itself."""
import re
import sys

from kelcard import Bios, CompletionStatus

IDLE_MS = 1000


def load_space(path):
    space = bytearray()
    for line in open(path).read().split("\n\n")[0].splitlines():
        row = re.match(r"([0-9a-fA-F]{2,3}):((?: [0-9a-fA-F]{2}){16})\s*$", line)
        if row and int(row.group(1), 16) == len(space):
            space += bytes.fromhex(row.group(2))
    if len(space) not in (256, 4096):
        sys.exit("%s: %d bytes of rows; a dump has 256 or 4096" % (path, len(space)))
    return space


def main(path):
    space = load_space(path)
    answered = unsupported = 0
    with Bios(10000) as bios:
        while (request := bios.read_request(IDLE_MS)) is not None:
            at = request.register
            if request.type not in ("CfgRd0", "CfgWr0") or at + 4 > len(space) or request.target & 7:
                bios.complete(request, CompletionStatus.UNSUPPORTED_REQUEST)
                unsupported += 1
            elif request.is_read:
                bios.complete(request, data=int.from_bytes(space[at:at + 4], "little"))
            else:
                for b in range(4):
                    if request.byte_enables >> b & 1:
                        space[at + b] = request.data >> (8 * b) & 0xFF
                bios.complete(request)
            answered += 1
    print("Requests answered: %d (%d unsupported)" % (answered, unsupported))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: endpoint.py DUMP")
    main(sys.argv[1])
