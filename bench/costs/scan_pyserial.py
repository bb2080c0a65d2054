#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A reader scan with pyserial, for comparison with `tkr740 scan`: each port in
# turn is opened, left 150 ms to settle, asked "N", given 1000 ms for a reply
# line, closed, and left 150 ms, as the control does it.
import sys
import time
import serial

for path in sys.argv[1:]:
    try:
        port = serial.Serial(path, 9600, timeout=1)
    except serial.SerialException:
        continue
    time.sleep(0.15)
    port.reset_input_buffer()
    port.write(b"N")
    line = port.read_until(b"\r").rstrip(b"\r").lstrip(b"\x02").decode("latin-1")
    port.close()
    time.sleep(0.15)
    if "TKR740" in line.upper():
        print(path, line)
        sys.exit(0)
sys.exit(1)
