#!/usr/bin/env python3
"""Prints what went to the card in a usbmon pcap (as kel-card --capture writes
it): one line per host-to-card submission.

  ctrl RT RQ VALUE INDEX DATA    control request: bmRequestType, bRequest,
                                 wValue, wIndex (hex), data stage (hex)
  bulk EP DATA                   bulk or interrupt OUT transfer
"""
import struct
import sys

USBMON_HEADER = 64

def main(path):
    with open(path, 'rb') as f:
        blob = f.read()
    offset = 24  # pcap file header
    while offset + 16 <= len(blob):
        incl_len = struct.unpack_from('<I', blob, offset + 8)[0]
        record = blob[offset + 16: offset + 16 + incl_len]
        offset += 16 + incl_len
        if len(record) < USBMON_HEADER or record[8:9] != b'S':
            continue
        xfer_type, endpoint = record[9], record[10]
        data = record[USBMON_HEADER:]
        if xfer_type == 2:
            rt, rq, value, index, length = struct.unpack_from('<BBHHH', record, 40)
            if rt & 0x80:
                continue
            print('ctrl %02x %02x %04x %04x %s' % (rt, rq, value, index, data.hex()))
        elif not endpoint & 0x80:
            print('bulk %02x %s' % (endpoint, data.hex()))

if __name__ == '__main__':
    main(sys.argv[1])
