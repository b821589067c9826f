#!/usr/bin/env python3
"""Writes the zeltfeed(8) manual page (troff) from the option table
src/frame/option_table.inc: every key with its syntax, meaning and default.

    manpage.py OPTION_TABLE VERSION > zeltfeed.8
"""
import sys

import option_table

HEAD = r""".TH ZELTFEED 8 "" "zeltfeed {version}" "System Administration"
.SH NAME
zeltfeed \- feeder and decoder for Mode S and ADS-B receivers
.SH SYNOPSIS
.B zeltfeed
.RI [ \-\-key = value ...]
.br
.B zeltfeed \-\-signup
|
.B \-\-reconfigure
|
.B \-\-version
|
.B \-\-help
.SH DESCRIPTION
.B zeltfeed
reads the frames of a 1090 MHz receiver (Beast, AVR, SBS\-1, a DVB\-T stick
through dump1090, or a recorded file), keeps a table of the aircraft heard,
serves local feeds (BaseStation text on port 30003, raw frames, SBS\-1
emulation) and feeds the flight\-tracking service with the station's
sharing key.
.PP
Every option is a key: on the command line as
.BI \-\- key = value
(or
.BI \-\- key
for a flag), in the configuration file as a line
.IB key =\(dq value \(dq.
The command line wins over the file. Flags marked "command line only" are
not read from the file.
.SH OPTIONS
"""

TAIL = r""".SH FILES
.TP
.I /etc/zeltfeed/zeltfeed.ini
the configuration (mode 0600: it holds the sharing key), in a directory
that belongs to the system user
.BR zeltfeed ,
as whom the service runs; written by
.B \-\-signup
and the settings page, each of which replaces the file as a whole and
keeps every line it does not set. On a system without the directory
.I /etc/zeltfeed
the default is the older
.IR /etc/zeltfeed.ini ,
which the package moves into the directory on upgrade.
.TP
.I /run/zeltfeed/decoder.txt
the status file of the service (key=value lines).
.TP
.I /var/lib/zeltfeed/
the local position map and the downlink\-format counters of the service.
.TP
.I /lib/modprobe.d/zeltfeed\-blacklist.conf
keeps the kernel's DVB\-T driver off the stick, which the dump1090 decoder
needs for itself (the service, as its own user, cannot remove a loaded
driver: re\-plug the stick or reboot after installing).
.SH SETTINGS FROM OUTSIDE
The settings page and the wizard set a decoder program for a DVB\-T stick
only when its real path names a file whose name starts with
.BR dump1090 ,
which belongs to root and is not writable by others, in directories of
root that others cannot change; and decoder arguments only as options
(\-\-name, \-\-name=value, or an option followed by its value) that name
no file or directory. A program or arguments written into the
configuration file by hand are used as they stand.
.SH SIGNALS
SIGINT and SIGTERM stop the station in order (a second one ends it at
once); SIGUSR1 publishes the downlink\-format counters, SIGUSR2 prints the
sizes of the aircraft tables.
.SH EXIT STATUS
0 after a normal stop or the usage text, 255 on a fatal start\-up error.
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.I /usr/share/doc/zeltfeed/README.md.gz
"""


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out = [HEAD.format(version=sys.argv[2])]
    for row in option_table.rows(sys.argv[1]):
        out.append(".TP\n.B %s\n%s (%s).\n" % (roff(option_table.syntax(row)), roff(row["meaning"]),
                                              roff(option_table.default_text(row))))
    out.append(TAIL)
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
