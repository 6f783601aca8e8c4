#!/bin/sh
# Stands in for xdg-open: records the address it was asked to open, one per line, in $FAKE_XDG_OPEN_RECORD.
# While a file named like the record with ".fail" added exists, it fails (exit 3) without recording, so a test
# can make the browser fail to start and recover later in the same run.
if [ -n "$FAKE_XDG_OPEN_RECORD" ]; then
    if [ -e "$FAKE_XDG_OPEN_RECORD.fail" ]; then
        exit 3
    fi
    printf '%s\n' "$1" >> "$FAKE_XDG_OPEN_RECORD"
fi
exit 0
